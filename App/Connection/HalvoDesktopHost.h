#pragma once

// HalvoDesktopHost: the application's one desktop host. This is its core:
// the flags that tell whether the window is going away and whether VPN
// starts are allowed, the main window reference, the slot for the action
// handler that carries menu commands to the script, and showing the window.
// The window installation, menu-bar item, preferences, action table and the
// close and quit flows build on it.
//
// Main loop only, except shared(), which is safe under concurrent first use.

#include <functional>
#include <memory>
#include <string>

#include "Platform/AppKit/Window.h"

namespace halvo {

// Posted on the default centre each time the host shows the window while no
// close or quit is under way; the object is the window.
inline constexpr const char* kDesktopWindowDidShowNotification = "HalvoDesktopWindowDidShow";

class HalvoDesktopHost {
public:
    using ActionHandler = std::function<void(const std::string& menuItemID)>;

    // The process's host, created on first use and never released.
    [[nodiscard]] static HalvoDesktopHost& shared();
    // Installs `host` as shared (nullptr: the process's own again); returns the
    // host installed before, or nullptr when none was.
    static HalvoDesktopHost* setSharedForTesting(HalvoDesktopHost* host);

    HalvoDesktopHost() = default;
    HalvoDesktopHost(const HalvoDesktopHost&) = delete;
    HalvoDesktopHost& operator=(const HalvoDesktopHost&) = delete;

    // A close to the menu bar or a quit is under way.
    [[nodiscard]] bool isClosing() const { return closingWindow_ || quitting_; }

    // While set, the VPN host refuses to start the VPN.
    [[nodiscard]] bool vpnStartsBlocked() const { return vpnStartsBlocked_; }
    void setVpnStartsBlocked(bool blocked) { vpnStartsBlocked_ = blocked; }
    // A quit is in progress or has succeeded.
    [[nodiscard]] bool quitting() const { return quitting_; }
    void setQuitting(bool quitting) { quitting_ = quitting; }
    // A close to the menu bar waits for its disconnect.
    [[nodiscard]] bool closingWindow() const { return closingWindow_; }
    void setClosingWindow(bool closing) { closingWindow_ = closing; }

    // The main window, held weakly; every use tolerates its absence.
    [[nodiscard]] std::shared_ptr<Window> window() const { return window_.lock(); }
    void setWindow(const std::shared_ptr<Window>& window) { window_ = window; }

    // One slot: the module that set it last owns it; an empty handler clears it.
    void setActionHandler(ActionHandler handler) { handler_ = std::move(handler); }
    [[nodiscard]] const ActionHandler& actionHandler() const { return handler_; }

    // Brings the window to the front, activates the application and, while no
    // close or quit is under way, lifts the VPN start block and announces the
    // window (kDesktopWindowDidShowNotification).
    void showWindow();

private:
    std::weak_ptr<Window> window_;
    ActionHandler handler_;
    bool quitting_ = false;
    bool closingWindow_ = false;
    bool vpnStartsBlocked_ = false;
};

}  // namespace halvo
