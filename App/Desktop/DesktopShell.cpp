#include "App/Desktop/DesktopShell.h"

#include <cassert>

#include "App/Connection/HalvoDesktopHost.h"
#include "App/Desktop/DesktopAutostart.h"
#include "App/Desktop/DesktopPreferences.h"
#include "Platform/AppKit/Application.h"

namespace halvo {

const char* toString(AtlasSource source) { return source == AtlasSource::direct ? "direct" : "vpn"; }

std::shared_ptr<DesktopShell> DesktopShell::make(Environment environment) {
    assert(environment.core && environment.application && environment.statusBar && environment.defaults &&
           environment.loginItem && environment.loop && environment.vpn && environment.probes &&
           environment.atlasEgress && environment.atlasDirect && environment.trayTemplate);
    return std::shared_ptr<DesktopShell>(new DesktopShell(std::move(environment)));
}

void DesktopShell::install(const std::shared_ptr<Window>& window) {
    if (!window) return;
    core().setWindow(window);
    window->setDelegate(weak_from_this());

    window->setContentMinSize(kMinimumContentSize);
    window->setContentMaxSize(kMaximumContentSize);
    if (window->contentLayoutRect().width > kMaximumContentSize.width) window->setContentSize(kDefaultContentSize);
    window->setReleasedWhenClosed(false);
    window->setTitle(kWindowTitle);
    window->setBackgroundColor(kWindowBackground);
    window->setAppearance(Appearance::darkAqua);

    // A second install only reconfigures the window.
    if (statusItem_) return;
    statusItem_ = env_.statusBar->statusItem(StatusBar::squareLength);
    renderMenu();

    if (DesktopPreferences(*env_.defaults).startsMinimized()) {
        window->orderOut();
        return;
    }
    core().showWindow();
}

nlohmann::json DesktopShell::preferences() const { return DesktopPreferences(*env_.defaults).read(); }

nlohmann::json DesktopShell::autostartStatus() const { return DesktopAutostart(*env_.loginItem).status(); }

Expected<nlohmann::json, PlatformError> DesktopShell::setAutostart(bool enabled) {
    return DesktopAutostart(*env_.loginItem).set(enabled);
}

}  // namespace halvo
