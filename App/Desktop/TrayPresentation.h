#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/AppKit/Color.h"
#include "Platform/AppKit/Image.h"

namespace halvo {

class Bundle;

// The nine looks of the menu-bar item, in declaration order.
enum class TrayPresentation {
    disconnected,
    connecting,
    checking,
    protected_,  // "protected" is a C++ keyword
    reconnecting,
    disconnecting,
    unreachable,
    mismatch,
    failed,
};

inline constexpr std::array<TrayPresentation, 9> kAllTrayPresentations = {
    TrayPresentation::disconnected, TrayPresentation::connecting,    TrayPresentation::checking,
    TrayPresentation::protected_,   TrayPresentation::reconnecting,  TrayPresentation::disconnecting,
    TrayPresentation::unreachable,  TrayPresentation::mismatch,      TrayPresentation::failed,
};

// The look for a VPN state name and the connection check's verdict; exact,
// case-sensitive comparisons.
[[nodiscard]] TrayPresentation trayPresentation(std::string_view state, std::optional<std::string_view> health);

// "Disconnected", "Connecting", "Checking connection", "Protected", …
[[nodiscard]] std::string_view trayTitle(TrayPresentation presentation);
// The tint of the icon (black for disconnected, whose icon is a template).
[[nodiscard]] Color trayInk(TrayPresentation presentation);
// The code name of the case ("protected" for protected_).
[[nodiscard]] std::string_view trayCaseName(TrayPresentation presentation);

// The 22 × 22-point template of the icon: the bundle's "TrayTemplate.png" and
// "TrayTemplate@2x.png", in that order, each as a representation of 22 × 22
// points; a missing or unreadable one is skipped.
[[nodiscard]] std::shared_ptr<Image> loadTrayTemplate(const Bundle& bundle);
// loadTrayTemplate(Bundle::main()), loaded once per process on first use.
[[nodiscard]] std::shared_ptr<const Image> sharedTrayTemplate();

// The mark in the icon's corner that tells the looks apart without colour:
// none for disconnected, dots while a connection changes, a ring while it is
// checked, a tick when protected, "!" when the check failed, a cross when
// the connection failed.
enum class TrayBadge { none, progress, ring, check, exclamation, cross };
[[nodiscard]] TrayBadge trayBadge(TrayPresentation presentation);

// The icon for one look, drawn on demand at the resolution it is shown at:
// the template, and except for disconnected its opaque pixels filled with
// the ink (source-atop, alpha unchanged); on icons of 16 points and more the
// look's badge in the bottom right corner, in the ink, with a clear point
// around it.
[[nodiscard]] std::shared_ptr<Image> makeTrayImage(TrayPresentation presentation,
                                                   std::shared_ptr<const Image> templateImage);

}  // namespace halvo
