#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Expected.h"

namespace halvo {

// Every JSON text that comes from outside the process (console lines,
// argument texts, page and provider messages, files on disk) is read through
// parseOutsideJson, never through nlohmann::json::parse directly:
//  - no exception leaves it: malformed text, a number too large for a double,
//    ill-formed UTF-8 and allocation failures all come back as an error;
//  - arrays and objects nested deeper than `maxDepth` are refused, so copying,
//    comparing or writing the parsed value (which nlohmann does by recursion)
//    stays within a small, fixed stack depth. The parse itself keeps its own
//    stack on the heap and never recurses per level.
// Thread-safe (no shared state).

// Nesting allowed by default: far above what any of our formats uses.
inline constexpr int kOutsideJsonMaxDepth = 64;

struct OutsideJsonError {
    enum class Kind {
        malformed,  // not one JSON text (syntax, number range, UTF-8, size)
        tooDeep,    // valid JSON nested deeper than allowed
    };
    Kind kind = Kind::malformed;
    // One line for people: what is wrong and, for malformed text, where.
    std::string message;
};

[[nodiscard]] Expected<nlohmann::json, OutsideJsonError> parseOutsideJson(std::string_view text,
                                                                        int maxDepth = kOutsideJsonMaxDepth);

// The same, for texts whose object keys must keep the order they came in.
[[nodiscard]] Expected<nlohmann::ordered_json, OutsideJsonError> parseOutsideOrderedJson(
    std::string_view text, int maxDepth = kOutsideJsonMaxDepth);

}  // namespace halvo
