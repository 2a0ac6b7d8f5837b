/*
 * A test double for WebView that records requests and lets the test play the engine. Loads, page
 * calls and snapshot requests are appended to vectors for the test to inspect. The engine-side
 * methods deliver their event at once, inside the call, to the delegate (locked from its weak
 * pointer and skipped when it is gone) or to the named handler in the configuration. completeLoad
 * ties these together by asking the policy about the last load's address, then finishing or
 * failing it. Snapshot requests stay pending until answered by index, each at most once.
 */
#include "Platform/WebKit/tests/FakeWebView.h"

#include <algorithm>

#include "Platform/WebKit/WebError.h"

namespace halvo {

FakeWebView::FakeWebView(Rect frame, WebViewConfiguration configuration)
    : frame_(frame), configuration_(std::move(configuration)) {}

void FakeWebView::loadHTMLString(std::string html, std::optional<std::string> baseURL) {
    loads_.push_back({std::move(html), std::move(baseURL)});
}

// A call is recorded only when pageArgumentsJson yields text; an empty result counts as a refusal
// and leaves calls_ untouched.
void FakeWebView::callAsyncJavaScript(PageScriptCall call) {
    auto json = pageArgumentsJson(call.arguments);
    if (!json) {
        ++refusedCalls_;
        return;
    }
    calls_.push_back({std::move(call), std::move(*json)});
}

void FakeWebView::takeSnapshot(SnapshotConfiguration configuration, SnapshotCompletion completion) {
    // Each request is stored unanswered with its completion, and nothing is called until the test
    // answers it.
    snapshots_.push_back({configuration, std::move(completion), false});
}

bool FakeWebView::containsResponder(const void* responder) const {
    if (responder == nullptr) return false;
    // The view itself is matched by its address as a WebView, the same test WebKitGtkWebView uses;
    // anything else must be in the test's inner-responder list.
    if (responder == static_cast<const WebView*>(this)) return true;
    return std::find(innerResponders_.begin(), innerResponders_.end(), responder) != innerResponders_.end();
}

std::size_t FakeWebView::pendingSnapshotCount() const {
    return static_cast<std::size_t>(
        std::count_if(snapshots_.begin(), snapshots_.end(), [](const auto& s) { return !s.answered; }));
}

NavigationPolicy FakeWebView::navigate(const std::string& url, bool mainFrame) {
    auto delegate = delegate_.lock();
    // Without a live delegate every navigation is allowed, so completeLoad then finishes with no
    // one to hear it.
    if (!delegate) return NavigationPolicy::allow;
    return delegate->decidePolicyForNavigationAction(*this, NavigationAction{url, mainFrame});
}

bool FakeWebView::completeLoad() {
    if (loads_.empty()) return false;
    // Only the newest load runs; earlier ones stay recorded but never complete. A load without a
    // base URL asks the policy about "about:blank".
    const auto url = loads_.back().baseURL.value_or("about:blank");
    if (navigate(url) == NavigationPolicy::allow) {
        finishNavigation();
    } else {
        // A denied policy surfaces as a provisional failure with the interrupted-load code, not as
        // a finished navigation.
        failProvisionalNavigation({kWebViewErrorDomain, kWebViewLoadInterrupted, "The load was interrupted."});
    }
    return true;
}

void FakeWebView::finishNavigation() {
    if (auto delegate = delegate_.lock()) delegate->didFinishNavigation(*this);
}

void FakeWebView::failProvisionalNavigation(PlatformError error) {
    if (auto delegate = delegate_.lock()) delegate->didFailProvisionalNavigation(*this, error);
}

void FakeWebView::failNavigation(PlatformError error) {
    if (auto delegate = delegate_.lock()) delegate->didFailNavigation(*this, error);
}

void FakeWebView::terminateContentProcess() {
    if (auto delegate = delegate_.lock()) delegate->webContentProcessDidTerminate(*this);
}

bool FakeWebView::postMessage(const std::string& name, nlohmann::json body, bool mainFrame) {
    auto handler = configuration_.userContentController.handler(name);
    // An unregistered name delivers nothing and reports false.
    if (!handler) return false;
    handler->didReceiveScriptMessage(ScriptMessage{name, std::move(body), mainFrame});
    return true;
}

bool FakeWebView::answerSnapshot(std::size_t index, std::shared_ptr<Image> image, std::optional<PlatformError> error) {
    // The flag is set before the completion runs, so a completion that answers the same index
    // again gets false.
    if (index >= snapshots_.size() || snapshots_[index].answered) return false;
    snapshots_[index].answered = true;
    // The completion may start a new request; call a copy.
    auto completion = snapshots_[index].completion;
    // The copy also matters because a new request pushed from inside the completion can reallocate
    // snapshots_.
    if (completion) completion(std::move(image), std::move(error));
    return true;
}

bool FakeWebView::answerNextSnapshotWithImage() {
    for (std::size_t i = 0; i < snapshots_.size(); ++i) {
        if (!snapshots_[i].answered) {
            const double width = snapshots_[i].configuration.snapshotWidth;
            // The image is square with the asked width on both sides, e.g. snapshotWidth 320 gives
            // 320×320; a zero width gives an empty image.
            return answerSnapshot(i, std::make_shared<Image>(Size{width, width}));
        }
    }
    return false;
}

WebViewFactory FakeWebViewFactory::factory() {
    return [this](Rect frame, WebViewConfiguration configuration) -> std::shared_ptr<WebView> {
        auto view = std::make_shared<FakeWebView>(frame, std::move(configuration));
        made_.push_back(view);
        return view;
    };
}

}  // namespace halvo
