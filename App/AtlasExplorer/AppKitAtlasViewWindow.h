#pragma once

// The atlas view's window interface over an application window. The window
// model has no keyboard focus of its own, so the first responder is kept
// here. Main thread.

#include <memory>

#include "App/AtlasExplorer/AtlasViewWindow.h"
#include "Platform/AppKit/Window.h"

namespace halvo {

class AppKitAtlasViewWindow final : public AtlasViewWindow {
public:
    explicit AppKitAtlasViewWindow(std::shared_ptr<Window> window) : window_(std::move(window)) {}

    // The window itself, as notifications about it carry it.
    [[nodiscard]] const void* identity() const override { return window_.get(); }
    [[nodiscard]] bool isVisible() const override { return window_->isVisible(); }
    [[nodiscard]] bool isMiniaturized() const override { return window_->isMiniaturized(); }
    [[nodiscard]] const void* firstResponder() const override { return firstResponder_; }
    void makeFirstResponder(const void* responder) override { firstResponder_ = responder; }
    [[nodiscard]] ObserverToken addDidBecomeKeyObserver(std::function<void()> callback) override;
    void removeDidBecomeKeyObserver(ObserverToken token) override { window_->removeObserver(token); }

    [[nodiscard]] const std::shared_ptr<Window>& window() const { return window_; }

private:
    std::shared_ptr<Window> window_;
    const void* firstResponder_ = nullptr;
};

}  // namespace halvo
