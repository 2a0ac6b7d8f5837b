/*
 * Checks and converts script values into the declared parameter types. The integer types share one
 * range check that treats signed, unsigned and floating numbers separately; the other types are
 * shape checks that return the value unchanged, and a refusal carries the offending value as
 * compact text.
 */
#include "Platform/ScriptHost/ScriptArguments.h"

#include <cmath>
#include <limits>

namespace halvo {

namespace {

// The integer part of `value` when it lies in [-2^(bits-1), 2^(bits-1)).
template <typename Int>
std::optional<Int> integerFrom(const ScriptValue& value) {
    constexpr auto lowest = std::numeric_limits<Int>::min();
    constexpr auto highest = std::numeric_limits<Int>::max();
    // Unsigned values also count as integers here, so they are excluded and take the next branch,
    // where only the upper bound can fail.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto v = value.get<std::int64_t>();
        if (v < lowest || v > highest) return std::nullopt;
        return static_cast<Int>(v);
    }
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // Example for int32: 3000000000 exceeds 2147483647 and is refused.
        if (v > static_cast<std::uint64_t>(highest)) return std::nullopt;
        return static_cast<Int>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (!std::isfinite(v)) return std::nullopt;
        // The fraction is dropped toward zero: -2.7 becomes -2 and 2147483647.9 becomes
        // 2147483647, which fits int32.
        const double truncated = std::trunc(v);
        // -2^(n-1) is exact as a double; 2^(n-1) is the first value outside.
        const double low = static_cast<double>(lowest);
        // For int64 the maximum 2^63-1 is not exact as a double, so the bound comes from negating
        // the minimum instead.
        const double high = -low;
        if (truncated < low || truncated >= high) return std::nullopt;
        return static_cast<Int>(truncated);
    }
    return std::nullopt;
}

}  // namespace

std::string_view scriptArgumentTypeName(ScriptArgumentType type) {
    switch (type) {
        case ScriptArgumentType::string: return "string";
        case ScriptArgumentType::number: return "number";
        case ScriptArgumentType::int64: return "int64";
        case ScriptArgumentType::int32: return "int32";
        case ScriptArgumentType::boolean: return "boolean";
        case ScriptArgumentType::object: return "object";
        case ScriptArgumentType::array: return "array";
        case ScriptArgumentType::any: return "any";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

std::optional<std::int64_t> scriptInt64(const ScriptValue& value) { return integerFrom<std::int64_t>(value); }
std::optional<std::int32_t> scriptInt32(const ScriptValue& value) { return integerFrom<std::int32_t>(value); }

Result<ScriptValue, std::string> convertScriptArgument(const ScriptValue& value, ScriptArgumentType type) {
    // Dumps the value compactly with invalid UTF-8 replaced instead of failing, so the message can
    // always be built.
    const auto refuse = [&](const char* what) -> Result<ScriptValue, std::string> {
        return failure(std::string("expected ") + what + ", got " + value.dump(-1, ' ', false,
                                                                              ScriptValue::error_handler_t::replace));
    };
    switch (type) {
        case ScriptArgumentType::string:
            if (!value.is_string()) return refuse("a string");
            return value;
        case ScriptArgumentType::number:
            if (!value.is_number()) return refuse("a number");
            if (!std::isfinite(value.get<double>())) return refuse("a finite number");
            // Integer inputs come back as doubles, e.g. 3 becomes 3.0.
            return ScriptValue(value.get<double>());
        case ScriptArgumentType::int64:
            // Returned as an integer value, so a float 5.9 arrives as 5.
            if (auto v = scriptInt64(value)) return ScriptValue(*v);
            return refuse("a number within the signed 64-bit range");
        case ScriptArgumentType::int32:
            if (auto v = scriptInt32(value)) return ScriptValue(*v);
            return refuse("a number within the signed 32-bit range");
        case ScriptArgumentType::boolean:
            if (!value.is_boolean()) return refuse("a boolean");
            return value;
        case ScriptArgumentType::object:
            if (!value.is_object()) return refuse("a dictionary");
            return value;
        case ScriptArgumentType::array:
            if (!value.is_array()) return refuse("an array");
            return value;
        case ScriptArgumentType::any:
            return value;
    }
    return refuse("a known type");
}

}  // namespace halvo
