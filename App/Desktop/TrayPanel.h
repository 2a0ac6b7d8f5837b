#pragma once

// The menu-bar item in the desktop's panel: where there is a display, the
// status bar's items (the in-memory bar the desktop shell talks to) are also
// shown as StatusNotifierItems on the session bus
// (Platform/StatusNotifier/StatusNotifierTray.h). Without a display the
// in-memory bar is all there is, as for the console without a screen.
// Main thread.

#include <functional>
#include <memory>
#include <string>

namespace halvo {

class MainLoop;
class StatusBar;
class StatusNotifierTray;

// Whether a display is named ($DISPLAY or $WAYLAND_DISPLAY).
[[nodiscard]] bool hasDisplay();

// Starts showing `bar`'s items in the panel when there is a display; none
// otherwise. `unavailable` is told once why no panel item is shown (no
// session bus, no StatusNotifierWatcher on it).
[[nodiscard]] std::shared_ptr<StatusNotifierTray> showTrayInPanel(StatusBar& bar, MainLoop& loop,
                                                                  std::function<void(const std::string&)> unavailable);

}  // namespace halvo
