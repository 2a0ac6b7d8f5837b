#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvo::outputtext {

// Splits valid UTF-8 text at every newline character (LF, VT, FF, CR, CR LF,
// U+0085, U+2028, U+2029) and drops the empty lines.
[[nodiscard]] std::vector<std::string_view> nonEmptyLines(std::string_view text);

}  // namespace halvo::outputtext
