/*
 * Turns one tray record, a JSON object, into a TrayView. The record's state and health pick the
 * presentation, and its title feeds the header line, the tooltip and the accessibility label. The
 * menu has disabled info lines, then the toggle and the command items, then Quit. Each command
 * carries its id as the represented object, so the one shared `action` can tell the items apart. A
 * record that is not an object, or that lacks a key, falls back to the defaults everywhere.
 */
#include "App/Desktop/TrayMenu.h"

#include <optional>
#include <string_view>

namespace halvo {

namespace {

// Gives a value only when the record is an object and the member is a JSON string. A number, null
// or array under the key counts as missing, so the caller's value_or default applies.
std::optional<std::string> stringMember(const nlohmann::json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A disabled item, shown as text only and never clickable.
std::shared_ptr<MenuItem> line(std::string title) {
    auto item = MenuItem::make(std::move(title));
    item->setEnabled(false);
    return item;
}

// Every command gets the same `action`; the id stored as a JSON string in the represented object
// is what tells them apart.
std::shared_ptr<MenuItem> command(std::string title, const char* id, const MenuItem::Action& action,
                                  std::string keyEquivalent = "") {
    auto item = MenuItem::make(std::move(title), action, std::move(keyEquivalent));
    item->setRepresentedObject(nlohmann::json(id));
    return item;
}

}  // namespace

TrayView makeTrayView(const nlohmann::json& tray, const MenuItem::Action& action) {
    const std::string state = stringMember(tray, "state").value_or("disconnected");
    const auto health = stringMember(tray, "health");
    TrayView view;
    // A missing health is passed as nullopt, so {"state":"connected"} alone becomes checking.
    view.presentation = trayPresentation(state, health ? std::optional<std::string_view>(*health) : std::nullopt);
    const std::string title(trayTitle(view.presentation));

    auto menu = std::make_shared<Menu>();
    // The first line reads, for example, "HalvoVPN · Protected".
    menu->addItem(line("HalvoVPN \u00B7 " + title));
    // The server line appears only for a non-empty string; "" adds nothing.
    if (auto server = stringMember(tray, "server"); server && !server->empty()) menu->addItem(line(*server));
    menu->addItem(MenuItem::separator());

    auto toggle = command(stringMember(tray, "action").value_or("Connect"), kTrayToggleID, action);
    bool canConnect = false;
    if (tray.is_object()) {
        auto it = tray.find("canConnect");
        // Only a JSON true enables the toggle; "true" or 1 leave canConnect false.
        canConnect = it != tray.end() && it->is_boolean() && it->get<bool>();
    }
    // The toggle stays disabled while disconnecting, even when the record allows connecting.
    toggle->setEnabled(canConnect && state != "disconnecting");
    menu->addItem(toggle);

    menu->addItem(command("Open HalvoVPN", kTrayHomeID, action));
    menu->addItem(command("Servers\u2026", kTrayServersID, action));
    menu->addItem(command("Settings\u2026", kTraySettingsID, action));
    menu->addItem(MenuItem::separator());
    auto quit = command("Quit HalvoVPN", kTrayQuitID, action, "q");
    // Together with the "q" key equivalent, this makes Quit answer Command-Q.
    quit->setKeyEquivalentModifierMask(kKeyModifierCommand);
    menu->addItem(quit);

    view.menu = std::move(menu);
    view.toolTip = "HalvoVPN: " + title;
    view.accessibilityLabel = "HalvoVPN, " + title;
    return view;
}

}  // namespace halvo
