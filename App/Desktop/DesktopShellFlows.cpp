/*
 * Closing the window and quitting share one path: each blocks VPN starts, stops atlas traffic and
 * waits for a VPN disconnect before acting. The host's closingWindow and quitting flags carry the
 * state between the request and the disconnect's answer. stopVPNForClose turns the disconnect
 * outcome into a single bool. On success the window is put away, or the status item is removed. On
 * failure the window is shown again.
 */
#include "App/Connection/HalvoDesktopHost.h"
#include "App/Desktop/DesktopPreferences.h"
#include "App/Desktop/DesktopShell.h"
#include "Platform/AppKit/Application.h"

namespace halvo {

bool DesktopShell::windowShouldClose(Window& window) {
    HalvoDesktopHost& host = core();
    if (host.quitting()) return true;  // the window closes as the application terminates
    if (host.closingWindow()) return false;  // one close already waits for its disconnect
    // With close-to-quit set, closing becomes a termination, and the window is left for it to
    // handle.
    if (DesktopPreferences(*env_.defaults).closeQuits()) {
        env_.application->terminate();
        return false;
    }
    // Set before the disconnect starts, so a second close during the wait is refused at the check
    // above.
    host.setClosingWindow(true);
    host.setVpnStartsBlocked(true);
    stopAtlasTraffic();
    // Held weakly, so a shell or window that is gone by the time the disconnect answers is not
    // touched.
    std::weak_ptr<DesktopShell> weakSelf = weak_from_this();
    std::weak_ptr<Window> weakWindow = window.weak_from_this();
    stopVPNForClose([weakSelf, weakWindow](bool succeeded) {
        auto self = weakSelf.lock();
        if (!self) return;
        HalvoDesktopHost& host = self->core();
        if (succeeded) {
            if (auto window = weakWindow.lock()) self->putAway(*window);
            host.setClosingWindow(false);
            // VPN starts stay blocked until the window is next shown.
        } else {
            // Clearing the flag and showing the window again lets the person retry the close.
            host.setClosingWindow(false);
            host.showWindow();
        }
    });
    // Always refused here: the window is put away only from the completion, after the disconnect.
    return false;
}

void DesktopShell::quit(std::function<void(bool)> completion) {
    HalvoDesktopHost& host = core();
    host.setQuitting(true);
    host.setVpnStartsBlocked(true);
    stopAtlasTraffic();
    std::weak_ptr<DesktopShell> weakSelf = weak_from_this();
    stopVPNForClose([weakSelf, completion = std::move(completion)](bool succeeded) {
        if (auto self = weakSelf.lock()) {
            HalvoDesktopHost& host = self->core();
            // Quitting stays set only on success; a failed disconnect clears it, so later closes
            // take the normal path.
            host.setQuitting(succeeded);
            if (succeeded) {
                if (self->statusItem_) self->env_.statusBar->removeStatusItem(self->statusItem_);
            } else {
                // With quitting cleared this lifts the start block too.
                host.showWindow();
            }
        }
        // Answered even without the shell, so the application never waits forever.
        if (completion) completion(succeeded);
    });
}

void DesktopShell::stopVPNForClose(std::function<void(bool)> completion) {
    env_.vpn->disconnect([completion = std::move(completion)](const nlohmann::json& outcome) {
        bool succeeded = false;
        if (outcome.is_object()) {
            auto it = outcome.find("errorCode");
            // Success only for an object whose "errorCode" key is present and null: {"errorCode":
            // null} gives true, while a missing key, a non-null code or a non-object outcome gives
            // false.
            succeeded = it != outcome.end() && it->is_null();
        }
        completion(succeeded);
    });
}

}  // namespace halvo
