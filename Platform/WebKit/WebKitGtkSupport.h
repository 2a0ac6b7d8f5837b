#pragma once

// What every web view of ours asks of WebKitGTK alike. Main thread.

#include <functional>
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _GCancellable GCancellable;

namespace halvo {

// Settings for a page that draws on any display (Xvfb included), keeps
// nothing on disk, writes nothing to our standard output and opens no
// windows; the inspector only when asked for. The caller owns the result.
[[nodiscard]] WebKitSettings* makeWebKitSettings(bool developerExtras);

// Evaluates `script` in the page's main frame and answers its value as JSON
// text, or none when it threw or has no JSON form. The answer comes from a
// later GLib step.
void evaluateScriptAsJson(WebKitWebView* view, GCancellable* cancellable, const std::string& script,
                          std::function<void(std::optional<std::string>)> answer);

}  // namespace halvo
