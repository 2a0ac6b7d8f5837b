#pragma once

// GtkWindowSurface: a Window (Window.h) shown as a GTK 3 window.
//
// The model leads: its title, content size, size limits (as the window
// manager's size hints), background colour, dark appearance (GTK's
// prefer-dark setting), ordering in and out, miniaturising (iconify) and key
// status (present) are applied to the GtkWindow as they change. A person's
// actions come back to the model: the window manager's close button
// (delete-event) runs the model's performClose(), so the window's delegate
// decides and GTK never destroys the window; iconifying and restoring from
// the window manager miniaturise and deminiaturise it; a resize sets the
// content size; gaining focus makes it key.
//
// The content is what lies below the window's title bar, also when that is
// a header bar drawn inside the window (GtkWindowMenu.h): its size is the
// model's content size, input positions are in it and capture() draws it.
//
// Inside, back to front: the window's background, the script's root
// container (a GtkOverlay whose children fill it; the script's native views
// are placed there) and the start-up cover, drawn while one is set.
//
// Input: the process's GDK events pass a tap (setInputTap) before GTK
// delivers them, so scrolls, pinches and pointer events in a surface's
// window can be consumed, as local event monitors do.
//
// GTK runs on the main loop's thread, its GLib context stepped by the
// loop's driver (Platform/WebKit/GLibMainContextDriver.h): the surface
// calls `kick` after its own GTK calls so that the driver runs GLib's next
// step. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/AppKit/ObserverList.h"
#include "Platform/AppKit/Window.h"
#include "Platform/AppKit/WindowSurface.h"

typedef struct _GtkWidget GtkWidget;
typedef union _GdkEvent GdkEvent;

namespace halvo {

// Whether GTK can run here: a display is named ($DISPLAY or
// $WAYLAND_DISPLAY) and GTK could open it. GTK is set up on the first call,
// which must come from the main thread; the process's locale is left alone.
[[nodiscard]] bool gtkDisplayAvailable();

// An input event of a surface's window, in the model's terms.
struct SurfaceInputEvent {
    enum class Kind {
        scroll,   // a wheel or touchpad scroll
        magnify,  // a touchpad pinch
        pointer,  // a button press or release, or motion
    };
    Kind kind = Kind::scroll;
    Window* window = nullptr;
    // In the window's content, points, origin bottom left, y upwards.
    double x = 0;
    double y = 0;
    // Scroll: lines, positive when the wheel turns away from the person
    // (upwards); GDK reports wheel and touchpad deltas in wheel clicks.
    double scrollingDeltaY = 0;
    bool hasPreciseScrollingDeltas = false;
    // A wheel click GDK made up beside the smooth scroll it also delivers:
    // it stands for input already seen (its delta is 0).
    bool emulated = false;
    // Magnify: the change of scale since the last event of the pinch.
    double magnification = 0;
};

class GtkWindowSurface final : public WindowSurface {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    // Steps GLib (see above); `keepAlive` is held as long as the surface.
    struct Driver {
        std::function<void()> kick;
        std::shared_ptr<void> keepAlive;
    };

    // None without a display.
    [[nodiscard]] static std::unique_ptr<GtkWindowSurface> make(std::shared_ptr<Window> window, Driver driver);

    GtkWindowSurface(Passkey, std::shared_ptr<Window> window, Driver driver);
    ~GtkWindowSurface() override;
    GtkWindowSurface(const GtkWindowSurface&) = delete;
    GtkWindowSurface& operator=(const GtkWindowSurface&) = delete;

    [[nodiscard]] const std::shared_ptr<Window>& window() const override { return window_; }
    [[nodiscard]] bool isOnScreen() const override;
    void setCover(std::optional<CoverPicture> cover) override;
    [[nodiscard]] const std::optional<CoverPicture>& cover() const override { return cover_; }
    [[nodiscard]] std::shared_ptr<Image> capture() override;

    // The GtkWindow and the container the script's views go into.
    [[nodiscard]] GtkWidget* gtkWindow() const { return gtkWindow_; }
    [[nodiscard]] GtkWidget* scriptContainer() const { return scriptContainer_; }
    // The X window's id on an X display, else 0.
    [[nodiscard]] unsigned long xid() const;

    // The surface whose GtkWindow holds the GDK window, if any.
    [[nodiscard]] static GtkWindowSurface* forGdkEvent(const GdkEvent* event);

    // Sees every input event of a surface's window before GTK does; true
    // consumes it. One tap per process; none removes it.
    using InputTap = std::function<bool(const SurfaceInputEvent& event)>;
    static void setInputTap(InputTap tap);

private:
    friend struct GtkWindowSurfaceSignals;

    void build();
    void apply(WindowChange change);
    void applyVisibility();
    void applyLimits();
    void kick() const;

    std::shared_ptr<Window> window_;
    Driver driver_;
    ObserverToken observation_;
    std::optional<CoverPicture> cover_;

    GtkWidget* gtkWindow_ = nullptr;
    GtkWidget* layers_ = nullptr;
    GtkWidget* background_ = nullptr;
    GtkWidget* scriptContainer_ = nullptr;
    GtkWidget* coverArea_ = nullptr;
    // Set while a change that came from GTK is handed to the model, so that
    // the model's answer is not applied back.
    bool fromGtk_ = false;
    bool iconified_ = false;
    // An iconify asked of the window manager and not yet carried out.
    bool awaitingIconify_ = false;
    double pinchScale_ = 1;
};

}  // namespace halvo
