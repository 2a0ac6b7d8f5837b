#pragma once

// The navigation delegate: decides which navigations may happen and hears
// how loads of the main frame end.

#include <string>

#include "Platform/Foundation/PlatformError.h"

namespace halvo {

class WebView;

struct NavigationAction {
    std::string url;             // the request's absolute address ("about:blank" for an HTML string without base)
    bool targetsMainFrame = true;
};

enum class NavigationPolicy { allow, cancel };

// Held weakly by the web view. Every call comes on the main thread, never
// from inside a call the delegate made into the web view.
class WebViewNavigationDelegate {
public:
    virtual ~WebViewNavigationDelegate() = default;
    // Asked before every navigation, including the load of an HTML string.
    [[nodiscard]] virtual NavigationPolicy decidePolicyForNavigationAction(WebView& webView,
                                                                          const NavigationAction& action) {
        return NavigationPolicy::allow;
    }
    // The main frame's document finished loading.
    virtual void didFinishNavigation(WebView& webView) {}
    // The load failed before the document began to arrive.
    virtual void didFailProvisionalNavigation(WebView& webView, const PlatformError& error) {}
    // The load failed after the document began to arrive.
    virtual void didFailNavigation(WebView& webView, const PlatformError& error) {}
    // The process that ran the page ended (crash or system pressure); the
    // page is gone until the next load.
    virtual void webContentProcessDidTerminate(WebView& webView) {}
};

}  // namespace halvo
