#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvo {

// The JSON texts of the desktop action table.

// The arguments of an action: the members of a top-level object, or none
// (an empty object) for a top-level array. nullopt when the text does not
// parse, nests deeper than parseOutsideJson allows, or is a bare value (null,
// a number, a string, a Boolean).
[[nodiscard]] std::optional<nlohmann::json> parseDesktopArguments(std::string_view text);

// An answer written compactly with sorted keys, a bare top-level value
// allowed ("null" for no result); nullopt when it cannot be written (text
// that is not UTF-8, a number that is not finite).
[[nodiscard]] std::optional<std::string> writeDesktopAnswer(const nlohmann::json& value);

// The shortest decimal text that reads back as `value`, keeping one decimal
// zero for whole numbers ("3.0"); "null" for none.
[[nodiscard]] std::string latencyAnswer(std::optional<double> milliseconds);

// Four dot-separated groups of one to three ASCII digits, each 0 to 255
// (leading zeros allowed: "010.0.0.1").
[[nodiscard]] bool isDottedQuad(std::string_view text);

}  // namespace halvo
