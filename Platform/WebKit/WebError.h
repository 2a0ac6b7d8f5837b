#pragma once

// Errors a web view reports to its navigation delegate and snapshot callers,
// as PlatformError values.

#include "Platform/Foundation/PlatformError.h"

namespace halvo {

// The URL-loading domain; -999 is "cancelled" (a load that a newer load or
// the navigation policy replaced). Callers treat it as no failure at all.
inline constexpr const char* kUrlErrorDomain = "NSURLErrorDomain";
inline constexpr int kUrlErrorCancelled = -999;

// Failures of our own web layer.
inline constexpr const char* kWebViewErrorDomain = "HalvoWebKit";
enum WebViewErrorCode : int {
    kWebViewEngineUnavailable = 1,  // no engine can draw pages on this system
    kWebViewSnapshotFailed = 2,     // the view could not be drawn into an image
    kWebViewLoadInterrupted = 3,    // the navigation policy cancelled the load
};

[[nodiscard]] inline bool isCancellation(const PlatformError& error) {
    return error.domain == kUrlErrorDomain && error.code == kUrlErrorCancelled;
}

}  // namespace halvo
