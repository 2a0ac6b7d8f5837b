#pragma once

// The declared types of exported-method parameters and the conversion of a
// script value into them. Numbers that become integers are range-checked:
// a double must be finite and inside the integer type's range (its fraction
// is dropped, toward zero); anything else is refused, never wrapped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Runtime/Result.h"
#include "Platform/ScriptHost/ScriptValue.h"

namespace halvo {

enum class ScriptArgumentType {
    string,
    number,   // a double
    int64,    // a number in [-2^63, 2^63)
    int32,    // a number in [-2^31, 2^31)
    boolean,
    object,   // a dictionary
    array,
    any,
};

[[nodiscard]] std::string_view scriptArgumentTypeName(ScriptArgumentType type);

// The number as a signed 64-bit integer when it is a finite number inside the
// range; nullopt for NaN, infinities, out-of-range values and non-numbers.
[[nodiscard]] std::optional<std::int64_t> scriptInt64(const ScriptValue& value);
[[nodiscard]] std::optional<std::int32_t> scriptInt32(const ScriptValue& value);

// The value in the declared type's form (integers as JSON integers), or a
// text saying why it does not fit.
[[nodiscard]] Result<ScriptValue, std::string> convertScriptArgument(const ScriptValue& value, ScriptArgumentType type);

}  // namespace halvo
