#pragma once

// FakeWebView: a web view whose engine and page are the test. It records
// what native code asked of it (loads, page calls, snapshot requests, its
// settings) and offers what an engine and a page would do, each delivered
// at once to the delegate or handler: navigations and their ends, the
// content process ending, script messages and snapshot answers.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/WebKit/WebView.h"

namespace halvo {

class FakeWebView final : public WebView, public std::enable_shared_from_this<FakeWebView> {
public:
    struct Load {
        std::string html;
        std::optional<std::string> baseURL;
    };
    struct Call {
        PageScriptCall call;
        std::string argumentsJson;  // as the page receives them
    };
    struct SnapshotRequest {
        SnapshotConfiguration configuration;
        SnapshotCompletion completion;
        bool answered = false;
    };

    FakeWebView(Rect frame, WebViewConfiguration configuration);

    // WebView
    [[nodiscard]] Rect frame() const override { return frame_; }
    void setFrame(Rect frame) override { frame_ = frame; }
    void setUnderPageBackgroundColor(Color color) override { underPageBackground_ = color; }
    void setAllowsMagnification(bool allows) override { allowsMagnification_ = allows; }
    void setNavigationDelegate(std::weak_ptr<WebViewNavigationDelegate> delegate) override {
        delegate_ = std::move(delegate);
    }
    void loadHTMLString(std::string html, std::optional<std::string> baseURL) override;
    void callAsyncJavaScript(PageScriptCall call) override;
    void takeSnapshot(SnapshotConfiguration configuration, SnapshotCompletion completion) override;
    [[nodiscard]] bool containsResponder(const void* responder) const override;

    // ---- what native code did -----------------------------------------------
    [[nodiscard]] const WebViewConfiguration& configuration() const { return configuration_; }
    [[nodiscard]] std::optional<Color> underPageBackgroundColor() const { return underPageBackground_; }
    [[nodiscard]] std::optional<bool> allowsMagnification() const { return allowsMagnification_; }
    [[nodiscard]] std::shared_ptr<WebViewNavigationDelegate> navigationDelegate() const { return delegate_.lock(); }
    [[nodiscard]] const std::vector<Load>& loads() const { return loads_; }
    // Calls the page would run; calls an engine refuses are only counted.
    [[nodiscard]] const std::vector<Call>& calls() const { return calls_; }
    [[nodiscard]] std::size_t refusedCalls() const { return refusedCalls_; }
    [[nodiscard]] const std::vector<SnapshotRequest>& snapshots() const { return snapshots_; }
    [[nodiscard]] std::size_t pendingSnapshotCount() const;

    // ---- what the engine and the page do --------------------------------------
    // Asks the delegate whether to go to `url`; answers allow without one.
    NavigationPolicy navigate(const std::string& url, bool mainFrame = true);
    // Runs the last load to its end: asks the policy for its address (the
    // base URL, else "about:blank"); when allowed the navigation finishes,
    // otherwise it fails as interrupted. False without a load.
    bool completeLoad();
    void finishNavigation();
    void failProvisionalNavigation(PlatformError error);
    void failNavigation(PlatformError error);
    void terminateContentProcess();
    // Posts `body` to the handler `name`; false when there is no such handler.
    bool postMessage(const std::string& name, nlohmann::json body, bool mainFrame = true);
    // Answers snapshot request `index` (each at most once); false when there
    // is none or it was answered.
    bool answerSnapshot(std::size_t index, std::shared_ptr<Image> image, std::optional<PlatformError> error = {});
    // Answers the oldest unanswered request with a small image.
    bool answerNextSnapshotWithImage();

    // Views inside the web view that can hold keyboard focus.
    void setInnerResponders(std::vector<const void*> responders) { innerResponders_ = std::move(responders); }

private:
    Rect frame_;
    WebViewConfiguration configuration_;
    std::weak_ptr<WebViewNavigationDelegate> delegate_;
    std::optional<Color> underPageBackground_;
    std::optional<bool> allowsMagnification_;
    std::vector<Load> loads_;
    std::vector<Call> calls_;
    std::size_t refusedCalls_ = 0;
    std::vector<SnapshotRequest> snapshots_;
    std::vector<const void*> innerResponders_;
};

// Makes FakeWebViews and keeps each one it made.
class FakeWebViewFactory {
public:
    [[nodiscard]] WebViewFactory factory();
    [[nodiscard]] const std::vector<std::shared_ptr<FakeWebView>>& made() const { return made_; }
    // The view made last; nullptr before the first.
    [[nodiscard]] std::shared_ptr<FakeWebView> last() const { return made_.empty() ? nullptr : made_.back(); }

private:
    std::vector<std::shared_ptr<FakeWebView>> made_;
};

}  // namespace halvo
