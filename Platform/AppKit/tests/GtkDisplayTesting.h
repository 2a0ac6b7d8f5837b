#pragma once

// For tests of windows on a real X display (Xvfb in the test run): stepping
// GLib without a main loop of ours, what the X server says about a window,
// the window manager's close request, and colours in pictures.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "Platform/AppKit/GtkWindowSurface.h"

namespace halvo::testing {

// Why the X display tests cannot run here, or none.
[[nodiscard]] inline std::optional<std::string> xDisplayUnavailable() {
    if (!gtkDisplayAvailable()) return "needs a display for GTK: set DISPLAY or run under Xvfb (scripts/test.sh starts one)";
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return "the checks read an X server";
    return std::nullopt;
}

// Steps GLib until `done` or 20 s.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // At the lowest priority, so that it never starves GTK's layout and drawing.
    const guint wake = g_timeout_add_full(
        G_PRIORITY_LOW, 10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    bool reached = false;
    while (!(reached = done()) && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
    return reached;
}

inline void pumpFor(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    (void)pumpUntil([&] { return std::chrono::steady_clock::now() >= end; });
}

inline Display* xDisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

inline XWindowAttributes xAttributes(unsigned long xid) {
    XWindowAttributes out{};
    XGetWindowAttributes(xDisplay(), xid, &out);
    return out;
}

inline bool xViewable(unsigned long xid) { return xid != 0 && xAttributes(xid).map_state == IsViewable; }

// What a window manager sends when its close button is clicked.
inline void sendWindowManagerClose(unsigned long xid) {
    Display* display = xDisplay();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, xid, False, NoEventMask, &event);
    XFlush(display);
}

inline bool nearColor(Rgba8 p, Color c, int tolerance = 3) {
    auto close = [&](std::uint8_t v, double want) {
        return std::abs(int(v) - int(std::lround(want * 255))) <= tolerance;
    };
    return close(p.r, c.red) && close(p.g, c.green) && close(p.b, c.blue);
}

// The share of the picture's pixels within a tolerance of `c`.
inline double colorShare(const Image& image, Color c, int tolerance = 3) {
    const Bitmap& bitmap = image.representations().front().bitmap;
    std::size_t hits = 0;
    for (int y = 0; y < bitmap.height(); ++y)
        for (int x = 0; x < bitmap.width(); ++x) hits += nearColor(bitmap.pixel(x, y), c, tolerance) ? 1 : 0;
    return double(hits) / (double(bitmap.width()) * bitmap.height());
}

}  // namespace halvo::testing
