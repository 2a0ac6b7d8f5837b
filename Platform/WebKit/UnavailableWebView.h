#pragma once

// UnavailableWebView: the web view where no engine can run (no display to
// draw on, see WebKitGtkWebView.h). It keeps the view's settings but cannot
// draw pages: every load ends as a failed provisional navigation
// (kWebViewEngineUnavailable), snapshots fail and page calls are dropped. A native view that shows pages therefore
// learns, in a later main-loop step, that its page is unavailable, and can
// say so instead of waiting for a page that never comes.

#include <memory>
#include <optional>
#include <string>

#include "Platform/Runtime/MainLoop.h"
#include "Platform/WebKit/WebView.h"

namespace halvo {

class UnavailableWebView final : public WebView, public std::enable_shared_from_this<UnavailableWebView> {
public:
    // Results are posted to `loop`, which must outlive the view.
    [[nodiscard]] static std::shared_ptr<UnavailableWebView> make(Rect frame, WebViewConfiguration configuration,
                                                            MainLoop& loop = MainLoop::main());

    UnavailableWebView(Rect frame, WebViewConfiguration configuration, MainLoop& loop);

    [[nodiscard]] Rect frame() const override { return frame_; }
    void setFrame(Rect frame) override { frame_ = frame; }
    void setUnderPageBackgroundColor(Color color) override { underPageBackground_ = color; }
    void setAllowsMagnification(bool allows) override { allowsMagnification_ = allows; }
    void setNavigationDelegate(std::weak_ptr<WebViewNavigationDelegate> delegate) override {
        delegate_ = std::move(delegate);
    }
    void loadHTMLString(std::string html, std::optional<std::string> baseURL) override;
    void callAsyncJavaScript(PageScriptCall call) override {}
    void takeSnapshot(SnapshotConfiguration configuration, SnapshotCompletion completion) override;
    [[nodiscard]] bool containsResponder(const void* responder) const override {
        return responder != nullptr && responder == static_cast<const WebView*>(this);
    }

    [[nodiscard]] const WebViewConfiguration& configuration() const { return configuration_; }
    [[nodiscard]] Color underPageBackgroundColor() const { return underPageBackground_; }
    [[nodiscard]] bool allowsMagnification() const { return allowsMagnification_; }

private:
    Rect frame_;
    WebViewConfiguration configuration_;
    MainLoop& loop_;
    std::weak_ptr<WebViewNavigationDelegate> delegate_;
    Color underPageBackground_ = Color::rgb255(255, 255, 255);
    bool allowsMagnification_ = false;
    // Raised by every load, so only the newest load reports its end; older
    // ones report cancellation as an engine would.
    std::uint64_t loadSequence_ = 0;
};

}  // namespace halvo
