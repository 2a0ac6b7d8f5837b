#pragma once

// The two blocks a promise method receives. Either may be called from any
// thread; the first call of either settles the promise and every later call
// of both is ignored.

#include <functional>
#include <optional>
#include <string>

#include "Platform/ScriptHost/ScriptError.h"
#include "Platform/ScriptHost/ScriptValue.h"

namespace halvo {

using PromiseResolveBlock = std::function<void(ScriptValue value)>;
using PromiseRejectBlock =
    std::function<void(std::string code, std::string message, std::optional<ScriptError> error)>;

// How a promise was settled.
struct PromiseSettlement {
    bool resolved = false;
    ScriptValue value;  // when resolved
    std::string code;   // when rejected
    std::string message;
    std::optional<ScriptError> error;
};

struct ScriptPromise {
    PromiseResolveBlock resolve;
    PromiseRejectBlock reject;
};

// A promise whose first settlement goes to `onSettled`, on the settling thread.
[[nodiscard]] ScriptPromise makeScriptPromise(std::function<void(PromiseSettlement)> onSettled);

}  // namespace halvo
