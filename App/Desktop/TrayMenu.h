#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "App/Desktop/TrayPresentation.h"
#include "Platform/AppKit/Menu.h"

namespace halvo {

// What the menu-bar item shows for one tray record (the script's last
// "updateTray" argument dictionary): its look, menu and button texts.
struct TrayView {
    TrayPresentation presentation = TrayPresentation::disconnected;
    std::shared_ptr<Menu> menu;
    std::string toolTip;             // "HalvoVPN: " + title
    std::string accessibilityLabel;  // "HalvoVPN, " + title
};

// Menu item ids the menu hands to `action` through the represented object.
inline constexpr const char* kTrayToggleID = "toggle";
inline constexpr const char* kTrayHomeID = "home";
inline constexpr const char* kTrayServersID = "servers";
inline constexpr const char* kTraySettingsID = "settings";
inline constexpr const char* kTrayQuitID = "quit";

// Reads "state" (default "disconnected"), "health", "server", "action"
// (default "Connect") and "canConnect" (default false); values of another
// type count as missing, other keys are ignored. Every item that does
// something calls `action`.
[[nodiscard]] TrayView makeTrayView(const nlohmann::json& tray, const MenuItem::Action& action);

}  // namespace halvo
