/*
 * Forwards the window's key changes to the callback, but only when the window has just become key.
 */
#include "App/AtlasExplorer/AppKitAtlasViewWindow.h"

namespace halvo {

ObserverToken AppKitAtlasViewWindow::addDidBecomeKeyObserver(std::function<void()> callback) {
    return window_->addObserver([callback = std::move(callback)](Window& window, WindowChange change) {
        if (change == WindowChange::key && window.isKeyWindow()) callback();
    });
}

}  // namespace halvo
