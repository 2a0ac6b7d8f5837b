/*
 * Decides whether the status bar is also mirrored into the desktop panel. A non-empty $DISPLAY or
 * $WAYLAND_DISPLAY starts a StatusNotifierTray for the bar; otherwise the result is null.
 */
#include "App/Desktop/TrayPanel.h"

#include <cstdlib>

#include "Platform/StatusNotifier/StatusNotifierTray.h"

namespace halvo {

bool hasDisplay() {
    // A variable set to the empty string counts the same as an unset one.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* value = std::getenv(name); value && *value) return true;
    return false;
}

std::shared_ptr<StatusNotifierTray> showTrayInPanel(StatusBar& bar, MainLoop& loop,
                                                    std::function<void(const std::string&)> unavailable) {
    // Without a display the `unavailable` callback is never handed on, so it is not called.
    if (!hasDisplay()) return nullptr;
    StatusNotifierTray::Options options;
    options.unavailable = std::move(unavailable);
    return StatusNotifierTray::start(bar, loop, std::move(options));
}

}  // namespace halvo
