#pragma once

// What every web view of ours asks of WebKitGTK alike. Main thread.

#include <functional>
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _GCancellable GCancellable;

namespace halvo {

// Settings for a page that draws on any display (Xvfb included), keeps
// nothing on disk, writes nothing to our standard output and opens no
// windows; the inspector only when asked for. The caller owns the result.
[[nodiscard]] WebKitSettings* makeWebKitSettings(bool developerExtras);

// Keeps every page of `context` off the network. WebKit opens connections
// for preconnect hints and for links the page may not follow before any
// policy decision or content rule is asked, so the context's network
// process is given a proxy at loopback port 0, where nothing can ever
// listen: whatever it would fetch or connect to fails at once. Schemes
// served by this process (halvo:) and pages loaded as strings are not
// affected. Every context a page of ours runs in goes through this.
void keepOffNetwork(WebKitWebContext* context);

// Evaluates `script` in the page's main frame and answers its value as JSON
// text, or none when it threw or has no JSON form. The answer comes from a
// later GLib step.
void evaluateScriptAsJson(WebKitWebView* view, GCancellable* cancellable, const std::string& script,
                          std::function<void(std::optional<std::string>)> answer);

}  // namespace halvo
