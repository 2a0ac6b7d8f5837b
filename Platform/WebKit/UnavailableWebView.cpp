/*
 * Answers each load and snapshot of a view without an engine with a failure, posted to its loop
 * for a later step instead of being given from inside the call.
 */
#include "Platform/WebKit/UnavailableWebView.h"

#include "Platform/WebKit/WebError.h"

namespace halvo {

namespace {

PlatformError engineUnavailable() {
    return {kWebViewErrorDomain, kWebViewEngineUnavailable, "No web engine is available to show this page."};
}

}  // namespace

std::shared_ptr<UnavailableWebView> UnavailableWebView::make(Rect frame, WebViewConfiguration configuration, MainLoop& loop) {
    return std::make_shared<UnavailableWebView>(frame, std::move(configuration), loop);
}

UnavailableWebView::UnavailableWebView(Rect frame, WebViewConfiguration configuration, MainLoop& loop)
    : frame_(frame), configuration_(std::move(configuration)), loop_(loop) {}

void UnavailableWebView::loadHTMLString(std::string html, std::optional<std::string> baseURL) {
    // Each load takes the next number. For two loads in one step, numbered 1 and 2, the first
    // posted task sees 1 != 2 and reports a cancellation, while the second reports the engine as
    // unavailable.
    const auto sequence = ++loadSequence_;
    std::weak_ptr<UnavailableWebView> weakSelf = weak_from_this();
    // Posting keeps the delegate from being called inside loadHTMLString. The weak pointer lets a
    // view released before the step end quietly.
    loop_.post([weakSelf, sequence] {
        auto self = weakSelf.lock();
        if (!self) return;
        auto delegate = self->delegate_.lock();
        if (!delegate) return;
        if (sequence != self->loadSequence_) {
            delegate->didFailProvisionalNavigation(*self, {kUrlErrorDomain, kUrlErrorCancelled, "cancelled"});
            return;
        }
        delegate->didFailProvisionalNavigation(*self, engineUnavailable());
    });
}

void UnavailableWebView::takeSnapshot(SnapshotConfiguration configuration, SnapshotCompletion completion) {
    if (!completion) return;
    loop_.post([completion = std::move(completion)] {
        completion(nullptr, PlatformError{kWebViewErrorDomain, kWebViewSnapshotFailed, "No page was drawn."});
    });
}

}  // namespace halvo
