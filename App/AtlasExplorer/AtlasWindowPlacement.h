#pragma once

// AtlasWindowPlacement: puts the script's atlas views into the application
// window a person sees, and carries that window's input to them.
//  - place(): the view moves into the window (AppKitAtlasViewWindow) and
//    takes the window's content as its frame, following the window's size;
//    on a GTK surface its page (a WebKitGtkWebView) goes into the surface's
//    script container instead of a window of its own.
//  - routeInput(): scrolls and pinches of a GTK surface's window go to the
//    local event monitors as scroll-wheel and magnify events (so the view
//    zooms around the pointer inside its opening); button and motion events
//    a placed view's hit test lets fall through never reach its page (the
//    pointer band).
//
// placeOver() is the layout of an interface script: the view lies over the
// script's root view at the rectangle of its element, follows it as the page
// reports it, and takes pointer input only inside its opening, everything
// else falling through to the root view beneath.
//
// Main thread. While a placement routes input it is the process's one input
// tap (GtkWindowSurface::setInputTap); destroying it removes the tap.

#include <memory>
#include <optional>
#include <vector>

#include "App/AtlasExplorer/HalvoConnectionAtlasView.h"
#include "App/AtlasExplorer/LocalEventMonitors.h"
#include "Platform/AppKit/GtkWindowSurface.h"
#include "Platform/AppKit/Window.h"
#include "Platform/AppKit/WindowSurface.h"

namespace halvo {

class AtlasWindowPlacement {
public:
    explicit AtlasWindowPlacement(LocalEventMonitors& monitors = LocalEventMonitors::shared()) : monitors_(monitors) {}
    ~AtlasWindowPlacement();
    AtlasWindowPlacement(const AtlasWindowPlacement&) = delete;
    AtlasWindowPlacement& operator=(const AtlasWindowPlacement&) = delete;

    // `surface` may be none (the window is only in memory).
    void place(const std::shared_ptr<HalvoConnectionAtlasView>& view, const std::shared_ptr<Window>& window,
               WindowSurface* surface);

    // Places `view` over the root view at `rectFromTop` (the window content's
    // pixels, origin top left), or hides it (none).
    void placeOver(const std::shared_ptr<HalvoConnectionAtlasView>& view, const std::shared_ptr<Window>& window,
                   WindowSurface* surface, std::optional<Rect> rectFromTop);
    // The view's opening may have changed (state, cover): pointer input
    // follows it.
    void refreshInput(const HalvoConnectionAtlasView& view);
    void refreshInput();

    // Becomes the input tap of GTK surfaces.
    void routeInput();
    // One event of a surface's window; true when it was consumed.
    bool route(const SurfaceInputEvent& event);

    // The event as local event monitors see it.
    [[nodiscard]] static InputEvent inputEvent(const SurfaceInputEvent& event);

private:
    struct Placed {
        std::weak_ptr<HalvoConnectionAtlasView> view;
        std::weak_ptr<Window> window;
        ObserverToken sizeObservation;
        // Over a script root view: the element's rectangle and the GTK
        // container the page sits in.
        bool overRoot = false;
        std::optional<Rect> rectFromTop;
        GtkWidget* container = nullptr;
    };

    Placed* find(const HalvoConnectionAtlasView& view);
    void forgetGone();
    static void applyFrame(HalvoConnectionAtlasView& view, const Window& window, const std::optional<Rect>& rectFromTop);
    static void applyInput(const Placed& placed, const HalvoConnectionAtlasView& view);

    LocalEventMonitors& monitors_;
    std::vector<Placed> placed_;
    bool routing_ = false;
};

}  // namespace halvo
