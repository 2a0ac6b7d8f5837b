#include "App/AtlasExplorer/AtlasWindowPlacement.h"

#include <algorithm>

#include "App/AtlasExplorer/AppKitAtlasViewWindow.h"
#include "Platform/WebKit/WebKitGtkWebView.h"

namespace halvo {

AtlasWindowPlacement::~AtlasWindowPlacement() {
    if (routing_) GtkWindowSurface::setInputTap(nullptr);
    for (auto& placed : placed_)
        if (auto window = placed.window.lock()) window->removeObserver(placed.sizeObservation);
}

void AtlasWindowPlacement::place(const std::shared_ptr<HalvoConnectionAtlasView>& view,
                                 const std::shared_ptr<Window>& window, WindowSurface* surface) {
    if (!view || !window) return;
    view->setFrame(window->contentLayoutRect());
    view->moveToWindow(std::make_shared<AppKitAtlasViewWindow>(window));
    if (auto* gtk = dynamic_cast<GtkWindowSurface*>(surface)) {
        if (auto* page = dynamic_cast<WebKitGtkWebView*>(view->webView().get())) page->placeIn(gtk->scriptContainer());
    }

    // Views that went away since are forgotten.
    placed_.erase(std::remove_if(placed_.begin(), placed_.end(),
                                 [](const Placed& p) {
                                     if (!p.view.expired()) return false;
                                     if (auto w = p.window.lock()) w->removeObserver(p.sizeObservation);
                                     return true;
                                 }),
                  placed_.end());
    std::weak_ptr<HalvoConnectionAtlasView> weakView = view;
    const ObserverToken observation = window->addObserver([weakView](Window& w, WindowChange change) {
        if (change != WindowChange::contentSize) return;
        if (auto v = weakView.lock()) v->setFrame(w.contentLayoutRect());
    });
    placed_.push_back({view, window, observation});
}

void AtlasWindowPlacement::routeInput() {
    routing_ = true;
    GtkWindowSurface::setInputTap([this](const SurfaceInputEvent& event) { return route(event); });
}

InputEvent AtlasWindowPlacement::inputEvent(const SurfaceInputEvent& event) {
    InputEvent out;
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
    if (event.kind != SurfaceInputEvent::Kind::pointer) return !monitors_.dispatch(inputEvent(event));
    for (const auto& placed : placed_) {
        auto view = placed.view.lock();
        auto window = placed.window.lock();
        if (!view || window.get() != event.window) continue;
        // Outside the opening the click falls through: the page never sees it.
        if (view->hitTest({event.x, event.y}) == HalvoConnectionAtlasView::HitTarget::none) return true;
    }
    return false;
}

}  // namespace halvo
