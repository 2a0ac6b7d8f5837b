#pragma once

#include <cstdint>
#include <string>

#include "Platform/ScriptHost/ScriptValue.h"

namespace halvo {

// The error object a promise rejection may carry: a domain, a code, user
// information and the localized description.
struct ScriptError {
    std::string domain;
    std::int64_t code = 0;
    ScriptValue userInfo = ScriptValue::object();
    std::string localizedDescription;

    // {"domain", "code", "userInfo", "localizedDescription"}: what the
    // script finds on the rejection's error.
    [[nodiscard]] ScriptValue toScriptValue() const {
        return {{"domain", domain}, {"code", code}, {"userInfo", userInfo}, {"localizedDescription", localizedDescription}};
    }
    friend bool operator==(const ScriptError&, const ScriptError&) = default;
};

}  // namespace halvo
