#pragma once

#include <nlohmann/json.hpp>

namespace halvo {

// A value as the script sees it: text, number, Boolean, null, array or
// dictionary (a JSON object). Numbers from the script are doubles; native
// code turns them into integers only through ScriptArguments' range checks.
using ScriptValue = nlohmann::json;

}  // namespace halvo
