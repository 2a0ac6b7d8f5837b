/*
 * Provides the process-wide desktop host and brings its window forward. shared() returns a host
 * installed for tests if there is one; otherwise it returns a host created once and kept for the
 * process's lifetime. showWindow reads the close and quit flags to decide whether to lift the VPN
 * start block and post the shown notification.
 */
#include "App/Connection/HalvoDesktopHost.h"

#include <atomic>

#include "Platform/AppKit/Application.h"
#include "Platform/Foundation/NotificationCenter.h"

namespace halvo {

namespace {
// Kept atomic so setSharedForTesting can swap it while shared() reads it.
std::atomic<HalvoDesktopHost*> installedHost{nullptr};
}

HalvoDesktopHost& HalvoDesktopHost::shared() {
    if (auto* host = installedHost.load()) return *host;
    // Initialising a function-local static happens once, even when threads call this concurrently.
    static HalvoDesktopHost* const processHost = new HalvoDesktopHost();  // never released
    return *processHost;
}

HalvoDesktopHost* HalvoDesktopHost::setSharedForTesting(HalvoDesktopHost* host) { return installedHost.exchange(host); }

void HalvoDesktopHost::showWindow() {
    // During a close or quit the window is still brought forward, but the block stays and no
    // notification is posted.
    const bool leaving = closingWindow_ || quitting_;
    if (!leaving) vpnStartsBlocked_ = false;
    auto window = window_.lock();
    if (window) {
        if (window->isMiniaturized()) window->deminiaturize();
        window->makeKeyAndOrderFront();
    }
    Application::shared().activate(/*ignoringOtherApps=*/true);
    if (window && !leaving) NotificationCenter::defaultCenter().post(kDesktopWindowDidShowNotification, window.get());
}

}  // namespace halvo
