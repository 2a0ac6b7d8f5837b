/*
 * Turns menus, status items, windows and the about panel into JSON trees of what is visible, and
 * leaves optional keys out when they are empty or unset. A menu recurses into its submenus, and a
 * status item embeds its menu, so one call describes the whole tree below the object.
 */
#include "Platform/AppKit/JsonDescription.h"

#include <algorithm>
#include <cmath>

#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/Menu.h"
#include "Platform/AppKit/StatusBar.h"
#include "Platform/AppKit/Window.h"

namespace halvo {

namespace {

nlohmann::json size(Size s) { return nlohmann::json::array({s.width, s.height}); }

int channel(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

}  // namespace

nlohmann::json jsonDescription(const Menu& menu) {
    auto items = nlohmann::json::array();
    for (const auto& item : menu.items()) {
        // A separator is described by that key alone, with no title or enabled state.
        if (item->isSeparatorItem()) {
            items.push_back({{"separator", true}});
            continue;
        }
        nlohmann::json entry = {{"title", item->title()}, {"enabled", item->isEnabled()}};
        // The key is present whenever the optional holds a value, including a JSON null.
        if (item->representedObject()) entry["representedObject"] = *item->representedObject();
        if (!item->keyEquivalent().empty()) entry["keyEquivalent"] = item->keyEquivalent();
        if (item->submenu()) entry["submenu"] = jsonDescription(*item->submenu());
        items.push_back(std::move(entry));
    }
    return items;
}

nlohmann::json jsonDescription(const StatusItem& item) {
    const auto& button = item.button();
    nlohmann::json out = {{"toolTip", button.toolTip()}, {"accessibilityLabel", button.accessibilityLabel()}};
    if (!button.title().empty()) out["title"] = button.title();
    // Only the image's template flag and description are given, not its pixels or size.
    if (const auto& image = button.image())
        out["image"] = {{"template", image->isTemplate()}, {"accessibilityDescription", image->accessibilityDescription()}};
    if (item.menu()) out["menu"] = jsonDescription(*item.menu());
    // The key is written only when true, so a live item has no "removed" key at all.
    if (item.isRemoved()) out["removed"] = true;
    return out;
}

nlohmann::json jsonDescription(const Window& window) {
    const Color c = window.backgroundColor();
    nlohmann::json out = {
        {"title", window.title()},
        {"contentSize", size(window.contentSize())},
        {"contentMinSize", size(window.contentMinSize())},
        {"contentMaxSize", size(window.contentMaxSize())},
        {"visible", window.isVisible()},
        {"miniaturized", window.isMiniaturized()},
        {"key", window.isKeyWindow()},
        {"backgroundColor", {channel(c.red), channel(c.green), channel(c.blue), channel(c.alpha)}},
        {"appearance", appearanceName(window.appearance())},
    };
    // An empty identifier counts as absent.
    if (!window.identifier().empty()) out["identifier"] = window.identifier();
    return out;
}

nlohmann::json jsonDescription(const AboutPanel& panel) {
    auto credits = nlohmann::json::array();
    for (const auto& run : panel.credits.runs) {
        nlohmann::json entry = {{"text", run.text}};
        // A run without a font has no "fontSize" key rather than a default value.
        if (run.font) entry["fontSize"] = run.font->pointSize;
        if (run.link) entry["link"] = *run.link;
        credits.push_back(std::move(entry));
    }
    return {{"applicationName", panel.applicationName},
            {"version", panel.version},
            {"buildVersion", panel.buildVersion},
            {"hasIcon", panel.hasIcon},
            {"credits", std::move(credits)}};
}

}  // namespace halvo
