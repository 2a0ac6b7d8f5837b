/*
 * Puts an atlas view into a window in one of two ways and keeps it sized. place fills the window's
 * content layout rect, while placeOver shows the view at a rectangle measured from the top and
 * hides it when there is none. Each placement becomes a Placed record with weak pointers to view
 * and window, the content-size observer token, the last rectangle and, under GTK, the overlay
 * container. Records whose view died are pruned before others are added. After routeInput, GTK
 * input passes through route, which lets pointer clicks outside a view's opening fall through.
 */
#include "App/AtlasExplorer/AtlasWindowPlacement.h"

#include <algorithm>

#include "App/AtlasExplorer/AppKitAtlasViewWindow.h"
#include "Platform/AppKit/GtkOverlayPlacement.h"
#include "Platform/WebKit/WebKitGtkWebView.h"

namespace halvo {

AtlasWindowPlacement::~AtlasWindowPlacement() {
    // The tap is cleared only if this object installed it; observers are removed because the
    // placeOver observer captures this.
    if (routing_) GtkWindowSurface::setInputTap(nullptr);
    for (auto& placed : placed_)
        if (auto window = placed.window.lock()) window->removeObserver(placed.sizeObservation);
}

void AtlasWindowPlacement::place(const std::shared_ptr<HalvoConnectionAtlasView>& view,
                                 const std::shared_ptr<Window>& window, WindowSurface* surface) {
    // Without a view or window nothing is placed or recorded.
    if (!view || !window) return;
    view->setFrame(window->contentLayoutRect());
    view->moveToWindow(std::make_shared<AppKitAtlasViewWindow>(window));
    // Only a GTK surface with a WebKitGTK page moves the page's widget into the surface's script
    // container.
    if (auto* gtk = dynamic_cast<GtkWindowSurface*>(surface)) {
        if (auto* page = dynamic_cast<WebKitGtkWebView*>(view->webView().get())) page->placeIn(gtk->scriptContainer());
    }

    forgetGone();
    std::weak_ptr<HalvoConnectionAtlasView> weakView = view;
    // The view is captured weakly, so the observer keeps it alive neither way and does nothing
    // once it is gone.
    const ObserverToken observation = window->addObserver([weakView](Window& w, WindowChange change) {
        if (change != WindowChange::contentSize) return;
        if (auto v = weakView.lock()) v->setFrame(w.contentLayoutRect());
    });
    placed_.push_back({view, window, observation, false, std::nullopt, nullptr});
}

void AtlasWindowPlacement::forgetGone() {
    placed_.erase(std::remove_if(placed_.begin(), placed_.end(),
                                 [](const Placed& p) {
                                     // Only a dead view retires an entry; a dead window alone does
                                     // not remove it.
                                     if (!p.view.expired()) return false;
                                     if (auto w = p.window.lock()) w->removeObserver(p.sizeObservation);
                                     return true;
                                 }),
                  placed_.end());
}

AtlasWindowPlacement::Placed* AtlasWindowPlacement::find(const HalvoConnectionAtlasView& view) {
    for (auto& placed : placed_)
        if (placed.view.lock().get() == &view) return &placed;
    return nullptr;
}

void AtlasWindowPlacement::applyFrame(HalvoConnectionAtlasView& view, const Window& window,
                                      const std::optional<Rect>& rectFromTop) {
    // Without a rectangle the view is hidden and its frame left as it was.
    view.setHidden(!rectFromTop);
    if (!rectFromTop) return;
    // The view's frame is in the window's content with y upwards.
    const double contentHeight = window.contentLayoutRect().height;
    // Content height 600 and a rectangle at y 100 with height 200 give a frame origin y of 300.
    view.setFrame({rectFromTop->x, contentHeight - rectFromTop->y - rectFromTop->height, rectFromTop->width,
                   rectFromTop->height});
}

void AtlasWindowPlacement::applyInput(const Placed& placed, const HalvoConnectionAtlasView& view) {
    // Only GTK overlay placements have a container; elsewhere the input region is untouched.
    if (!placed.container) return;
    auto* page = dynamic_cast<WebKitGtkWebView*>(view.webView().get());
    if (!page) return;
    // No opening: every click reaches the interface beneath.
    setOverlayChildInputRegion(placed.container, page->widget(), view.openingFromTop().value_or(Rect{}));
}

void AtlasWindowPlacement::placeOver(const std::shared_ptr<HalvoConnectionAtlasView>& view,
                                     const std::shared_ptr<Window>& window, WindowSurface* surface,
                                     std::optional<Rect> rectFromTop) {
    if (!view || !window) return;
    forgetGone();
    Placed* placed = find(*view);
    if (!placed) {
        view->moveToWindow(std::make_shared<AppKitAtlasViewWindow>(window));
        std::weak_ptr<HalvoConnectionAtlasView> weakView = view;
        // The record is looked up on each change instead of holding a Placed pointer, since
        // placed_ may reallocate or drop entries.
        const ObserverToken observation = window->addObserver([this, weakView](Window& w, WindowChange change) {
            if (change != WindowChange::contentSize) return;
            auto v = weakView.lock();
            if (!v) return;
            if (Placed* p = find(*v)) applyFrame(*v, w, p->rectFromTop);
        });
        placed_.push_back({view, window, observation, true, std::nullopt, nullptr});
        // Taken after push_back, which may have moved the earlier records.
        placed = &placed_.back();
        if (auto* gtk = dynamic_cast<GtkWindowSurface*>(surface)) {
            if (auto* page = dynamic_cast<WebKitGtkWebView*>(view->webView().get())) {
                page->placeIn(gtk->scriptContainer());
                placed->container = gtk->scriptContainer();
            }
        }
    }
    // Stored so the content-size observer can reapply the latest rectangle.
    placed->rectFromTop = rectFromTop;
    applyFrame(*view, *window, rectFromTop);
    // The GTK overlay child gets the top-based rectangle directly, while applyFrame sets the y-up
    // frame.
    if (placed->container) {
        if (auto* page = dynamic_cast<WebKitGtkWebView*>(view->webView().get()))
            placeOverlayChild(placed->container, page->widget(), rectFromTop);
    }
    // The input region follows every move, since the opening may have changed with it.
    applyInput(*placed, *view);
}

void AtlasWindowPlacement::refreshInput(const HalvoConnectionAtlasView& view) {
    if (Placed* placed = find(view)) applyInput(*placed, view);
}

void AtlasWindowPlacement::refreshInput() {
    // Records whose view has died are skipped.
    for (const auto& placed : placed_)
        if (auto view = placed.view.lock()) applyInput(placed, *view);
}

void AtlasWindowPlacement::routeInput() {
    routing_ = true;
    // The tap captures this; the destructor clears it because routing_ is set here.
    GtkWindowSurface::setInputTap([this](const SurfaceInputEvent& event) { return route(event); });
}

InputEvent AtlasWindowPlacement::inputEvent(const SurfaceInputEvent& event) {
    InputEvent out;
    // Every kind other than magnify maps to a scroll-wheel event; pointer events are handled in
    // route and never come here.
    out.type = event.kind == SurfaceInputEvent::Kind::magnify ? InputEventType::magnify : InputEventType::scrollWheel;
    out.window = event.window;
    out.locationInWindow = {event.x, event.y};
    out.magnification = event.magnification;
    out.scrollingDeltaY = event.scrollingDeltaY;
    out.hasPreciseScrollingDeltas = event.hasPreciseScrollingDeltas;
    // A made-up wheel click stands for a scroll already seen: like a
    // momentum scroll it is swallowed inside the opening without zooming.
    out.momentumPhase = event.emulated ? EventPhase::changed : EventPhase::none;
    return out;
}

bool AtlasWindowPlacement::route(const SurfaceInputEvent& event) {
    // Non-pointer events go to the monitors, and the tap gets the negation of dispatch's answer.
    if (event.kind != SurfaceInputEvent::Kind::pointer) return !monitors_.dispatch(inputEvent(event));
    for (const auto& placed : placed_) {
        auto view = placed.view.lock();
        auto window = placed.window.lock();
        // Only live views in the event's window are tested, and the first whose hit test misses
        // returns true.
        if (!view || window.get() != event.window) continue;
        // Over a root view the window system already sends clicks outside
        // the opening to the interface beneath.
        if (placed.overRoot) continue;
        // Outside the opening the click falls through: the page never sees it.
        if (view->hitTest({event.x, event.y}) == HalvoConnectionAtlasView::HitTarget::none) return true;
    }
    // false when no placement in the event's window reported a miss outside its opening.
    return false;
}

}  // namespace halvo
