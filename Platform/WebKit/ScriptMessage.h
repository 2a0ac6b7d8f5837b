#pragma once

// Messages a page posts to the native side through a named handler
// (window.webkit.messageHandlers.<name>.postMessage(body)).

#include <string>

#include <nlohmann/json.hpp>

namespace halvo {

struct ScriptMessage {
    std::string name;          // the handler it was posted to
    nlohmann::json body;       // text, number, Boolean, null, array or dictionary
    bool isMainFrame = false;  // posted by the page's main frame (not an inner frame)
};

// Receives the messages of the handler names it was added under. Main thread.
class ScriptMessageHandler {
public:
    virtual ~ScriptMessageHandler() = default;
    virtual void didReceiveScriptMessage(const ScriptMessage& message) = 0;
};

}  // namespace halvo
