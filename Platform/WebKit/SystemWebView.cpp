/*
 * Makes the platform web view: a WebKitGTK view in the presentation last set process-wide, or an
 * UnavailableWebView when WebKitGtkWebView::make gives none.
 */
#include <atomic>

#include "Platform/WebKit/UnavailableWebView.h"
#include "Platform/WebKit/WebKitGtkWebView.h"
#include "Platform/WebKit/WebView.h"

namespace halvo {

namespace {

std::atomic<WebViewPresentation> gPresentation{WebViewPresentation::window};

}  // namespace

void setSystemWebViewPresentation(WebViewPresentation presentation) { gPresentation.store(presentation); }

std::shared_ptr<WebView> makeSystemWebView(Rect frame, WebViewConfiguration configuration) {
    if (auto view = WebKitGtkWebView::make(frame, configuration, gPresentation.load())) return view;
    return UnavailableWebView::make(frame, std::move(configuration));
}

}  // namespace halvo
