/*
 * Implements window adoption and the menu-bar side of DesktopShell. install configures the window
 * and registers the shell as its delegate and observer. Only on the first call does it create the
 * status item, render the menu and subscribe to the bar's shown state, then show or put away the
 * window. The observers hold weak references, so they do nothing once the shell is gone. putAway
 * and keepWindowReachable keep a hidden window reachable from the menu bar or the task bar.
 */
#include "App/Desktop/DesktopShell.h"

#include <cassert>

#include "App/Connection/HalvoDesktopHost.h"
#include "App/Desktop/DesktopAutostart.h"
#include "App/Desktop/DesktopPreferences.h"
#include "Platform/AppKit/Application.h"

namespace halvo {

const char* toString(AtlasSource source) { return source == AtlasSource::direct ? "direct" : "vpn"; }

std::shared_ptr<DesktopShell> DesktopShell::make(Environment environment) {
    // This is checked only when assertions are enabled; elsewhere every pointer is dereferenced
    // with no further check.
    assert(environment.core && environment.application && environment.statusBar && environment.defaults &&
           environment.loginItem && environment.loop && environment.vpn && environment.probes &&
           environment.atlasEgress && environment.atlasDirect && environment.trayTemplate);
    // make_shared cannot reach the private constructor. A shared_ptr owner is still required,
    // because install and the observers use weak_from_this.
    return std::shared_ptr<DesktopShell>(new DesktopShell(std::move(environment)));
}

void DesktopShell::install(const std::shared_ptr<Window>& window) {
    if (!window) return;
    core().setWindow(window);
    window->setDelegate(weak_from_this());

    window->setContentMinSize(kMinimumContentSize);
    window->setContentMaxSize(kMaximumContentSize);
    // A window wider than the maximum is reset to the default size, so a 500-wide content becomes
    // 420 by 740. Narrower windows are left to the limits just set.
    if (window->contentLayoutRect().width > kMaximumContentSize.width) window->setContentSize(kDefaultContentSize);
    window->setReleasedWhenClosed(false);
    window->setTitle(kWindowTitle);
    window->setBackgroundColor(kWindowBackground);
    window->setAppearance(Appearance::darkAqua);

    // This runs on every install, so a newly adopted window replaces the previous window's
    // observation.
    watchWindow(window);

    // A second install only reconfigures the window.
    if (statusItem_) return;
    statusItem_ = env_.statusBar->statusItem(StatusBar::squareLength);
    renderMenu();
    std::weak_ptr<DesktopShell> weak = weak_from_this();
    trayShownObservation_ = ScopedShownObservation(*env_.statusBar, env_.statusBar->addShownObserver([weak](bool shown) {
        // Only the shown-to-hidden change is acted on: when the item disappears, a hidden window
        // is moved to the task bar.
        if (auto self = weak.lock(); self && !shown) self->keepWindowReachable();
    }));

    // The start-minimised preference applies only on the first install; later installs leave
    // visibility as it is.
    if (DesktopPreferences(*env_.defaults).startsMinimized()) {
        putAway(*window);
        return;
    }
    core().showWindow();
}

void DesktopShell::putAway(Window& window) {
    if (env_.statusBar->isShownToPerson()) {
        window.orderOut();
        return;
    }
    // Nothing shows the menu-bar item: a hidden window could not be found
    // again, so it waits in the task bar instead.
    window.orderFront();
    window.miniaturize();
}

void DesktopShell::keepWindowReachable() {
    auto window = core().window();
    // No window, a window on screen, or a window being closed needs nothing.
    if (!window || window->isOrderedIn() || core().isClosing()) return;
    putAway(*window);
}

void DesktopShell::watchWindow(const std::shared_ptr<Window>& window) {
    // The old observer is removed only if that window still exists; either way the token is
    // overwritten below.
    if (auto old = watchedWindow_.lock()) old->removeObserver(windowObservation_);
    watchedWindow_ = window;
    std::weak_ptr<DesktopShell> weak = weak_from_this();
    windowObservation_ = window->addObserver([weak](Window& changed, WindowChange change) {
        auto self = weak.lock();
        // Only a miniaturize change that leaves the window no longer miniaturized, that is a
        // restore, is handled.
        if (!self || change != WindowChange::miniaturized || changed.isMiniaturized()) return;
        // Restored from the task bar after a close put it there: that is
        // the window shown again, so VPN starts are allowed again, as
        // showWindow() allows them.
        HalvoDesktopHost& host = self->core();
        if (host.vpnStartsBlocked() && !host.isClosing()) host.setVpnStartsBlocked(false);
    });
}

nlohmann::json DesktopShell::preferences() const { return DesktopPreferences(*env_.defaults).read(); }

nlohmann::json DesktopShell::autostartStatus() const { return DesktopAutostart(*env_.loginItem).status(); }

Expected<nlohmann::json, PlatformError> DesktopShell::setAutostart(bool enabled) {
    return DesktopAutostart(*env_.loginItem).set(enabled);
}

}  // namespace halvo
