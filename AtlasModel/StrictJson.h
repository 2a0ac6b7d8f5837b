#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Typed member access for decoding records: a member that is missing, null
// or of another JSON type gives no value, and the caller then fails the
// whole document. Unknown members are simply never asked for.
namespace halvo::strict_json {

inline const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

inline std::optional<std::string> string(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Any JSON number, integer or not.
inline std::optional<double> number(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

// Only numbers written as integers that fit a signed 64-bit value; 1.5, 2.0
// and 1e3 are refused, as is anything beyond the range.
inline std::optional<std::int64_t> integer(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        auto unsignedValue = value->get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

inline std::optional<bool> boolean(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

}  // namespace halvo::strict_json
