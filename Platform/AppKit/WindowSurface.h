#pragma once

// WindowSurface: where a Window (the model of Window.h) is seen. Two kinds:
//  - the in-memory surface (makeInMemoryWindowSurface): nothing is drawn;
//    the model is all there is (tests, runs without a display);
//  - the GTK surface (GtkWindowSurface.h): a GtkWindow on the display that
//    follows the model and hands a person's actions back to it.
// Either one also shows the start-up cover over the script's root view and
// can take a picture of the window as it is on screen.
//
// Main thread.

#include <memory>
#include <optional>
#include <string>

#include "Platform/AppKit/Color.h"
#include "Platform/AppKit/Geometry.h"
#include "Platform/AppKit/Image.h"

namespace halvo {

class Window;

// What the start-up cover shows: a filled background and, centred on it, a
// vertical stack of the icon (scaled to fit `iconSize`) and the text below it.
struct CoverPicture {
    Color background;
    std::shared_ptr<Image> icon;  // none: no icon
    Size iconSize{92, 92};
    double spacing = 16;
    std::optional<std::string> text;
    Color textColor{1, 1, 1, 1};
};

class WindowSurface {
public:
    virtual ~WindowSurface() = default;

    [[nodiscard]] virtual const std::shared_ptr<Window>& window() const = 0;
    // Whether a person can see the window on a display.
    [[nodiscard]] virtual bool isOnScreen() const = 0;
    // Shows the cover over the content, or lifts it (none).
    virtual void setCover(std::optional<CoverPicture> cover) = 0;
    [[nodiscard]] virtual const std::optional<CoverPicture>& cover() const = 0;
    // The window's content as it is on screen now, or none (no display, or
    // the window is not shown).
    [[nodiscard]] virtual std::shared_ptr<Image> capture() = 0;
};

// The surface of a run without a display.
[[nodiscard]] std::unique_ptr<WindowSurface> makeInMemoryWindowSurface(std::shared_ptr<Window> window);

}  // namespace halvo
