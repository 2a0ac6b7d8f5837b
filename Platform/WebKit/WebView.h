#pragma once

// WebView: a view that shows one web page, as the atlas needs it. Native
// code loads an HTML string, calls functions of the page without waiting for
// their results, asks for a snapshot to learn that a frame was drawn, and
// hears from the page through script message handlers and from the loads
// through its navigation delegate.
//
// Main thread. Results never arrive inside the call that asked for them: the
// delegate, the message handlers and snapshot completions are called in
// later main-loop steps.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/AppKit/Color.h"
#include "Platform/AppKit/Geometry.h"
#include "Platform/AppKit/Image.h"
#include "Platform/Foundation/PlatformError.h"
#include "Platform/WebKit/NavigationDelegate.h"
#include "Platform/WebKit/PageScriptCall.h"
#include "Platform/WebKit/WebViewConfiguration.h"

namespace halvo {

struct SnapshotConfiguration {
    // Width of the image in points; the height follows the view's aspect.
    // Zero: the view's own width.
    double snapshotWidth = 0;
    // Wait for the next screen update, so the image shows what the page drew
    // last rather than what was on screen before.
    bool afterScreenUpdates = true;
};

// Exactly one of the two is set: the image, or why there is none.
using SnapshotCompletion = std::function<void(std::shared_ptr<Image> image, std::optional<PlatformError> error)>;

class WebView {
public:
    virtual ~WebView() = default;

    // Frame in the coordinates of the view that holds it.
    [[nodiscard]] virtual Rect frame() const = 0;
    virtual void setFrame(Rect frame) = 0;
    // Shown where the page does not cover the view (overscroll, before the
    // first frame).
    virtual void setUnderPageBackgroundColor(Color color) = 0;
    // Whether pinching zooms the page by itself.
    virtual void setAllowsMagnification(bool allows) = 0;

    virtual void setNavigationDelegate(std::weak_ptr<WebViewNavigationDelegate> delegate) = 0;

    // Starts loading `html` into the main frame, replacing any load under
    // way (whose delegate calls then report cancellation). Without a base
    // URL the page's address is "about:blank" and it can reach nothing
    // relative to a location.
    virtual void loadHTMLString(std::string html, std::optional<std::string> baseURL) = 0;

    // Runs the call in the main frame and forgets it: no result comes back,
    // and a page without the function simply ignores it. A call whose
    // arguments pageArgumentsJson refuses is dropped.
    virtual void callAsyncJavaScript(PageScriptCall call) = 0;

    virtual void takeSnapshot(SnapshotConfiguration configuration, SnapshotCompletion completion) = 0;

    // Whether `responder` (a window's first responder) is this view, known
    // by its address as a WebView, or one of the views inside it.
    [[nodiscard]] virtual bool containsResponder(const void* responder) const = 0;
};

// Makes the web view a native view shows; tests pass their own.
using WebViewFactory = std::function<std::shared_ptr<WebView>(Rect frame, WebViewConfiguration configuration)>;

// The system's web view: WebKitGTK where a display can be had (see
// WebKitGtkWebView.h), else one that reports every page as unavailable
// (UnavailableWebView.h). Main thread.
[[nodiscard]] std::shared_ptr<WebView> makeSystemWebView(Rect frame, WebViewConfiguration configuration);

enum class WebViewPresentation {
    offscreen,  // drawn into memory only; snapshots still work
    window,     // a top-level window of the display
};
// How system web views are shown: on screen by default; off screen for a
// process that has no screen of its own to show (the console).
void setSystemWebViewPresentation(WebViewPresentation presentation);

}  // namespace halvo
