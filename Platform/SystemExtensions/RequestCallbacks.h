#pragma once

// How a system-extension service answers a request: each delegate callback
// in its own step on the request's queue, as the system's service does. A
// delegate that is gone by then hears nothing.

#include <functional>
#include <memory>
#include <utility>

#include "Platform/SystemExtensions/SystemExtensionError.h"
#include "Platform/SystemExtensions/SystemExtensionRequest.h"

namespace halvo {

template <typename Call>
void callRequestDelegate(const std::shared_ptr<SystemExtensionRequest>& request, Call call) {
    request->queue().post([request, call = std::move(call)]() mutable {
        if (auto delegate = request->delegate()) call(*delegate, *request);
    });
}

inline void failRequest(const std::shared_ptr<SystemExtensionRequest>& request, PlatformError error) {
    callRequestDelegate(request, [error = std::move(error)](SystemExtensionRequestDelegate& delegate,
                                                            SystemExtensionRequest& r) {
        delegate.requestDidFailWithError(r, error);
    });
}

inline void finishRequest(const std::shared_ptr<SystemExtensionRequest>& request,
                          SystemExtensionRequestResult result) {
    callRequestDelegate(request, [result](SystemExtensionRequestDelegate& delegate, SystemExtensionRequest& r) {
        delegate.requestDidFinishWithResult(r, result);
    });
}

// Asks the delegate, in a step of its own, whether `replacement` may replace
// `existing`; `replace` runs only when it may, and the request fails with
// requestCanceled otherwise. Nothing runs when the delegate is gone.
inline void askToReplace(const std::shared_ptr<SystemExtensionRequest>& request, SystemExtensionProperties existing,
                         SystemExtensionProperties replacement, std::function<void()> replace) {
    request->queue().post([request, existing = std::move(existing), replacement = std::move(replacement),
                           replace = std::move(replace)] {
        auto delegate = request->delegate();
        if (!delegate) return;
        if (delegate->actionForReplacingExtension(*request, existing, replacement) !=
            SystemExtensionReplacementAction::replace) {
            failRequest(request,
                        systemExtensionError(SystemExtensionErrorCode::requestCanceled, "The request was cancelled."));
            return;
        }
        replace();
    });
}

}  // namespace halvo
