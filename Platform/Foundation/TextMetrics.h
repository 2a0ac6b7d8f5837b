#pragma once

#include <cstddef>
#include <string_view>

namespace halvo {

// Lengths of text as a person counts them: user-perceived characters
// (extended grapheme clusters), so "e" + U+0301 is one character and a family
// emoji joined with U+200D is one character.
//
// The text is UTF-8; an ill-formed byte sequence counts as one replacement
// character per maximal bad subpart.

[[nodiscard]] std::size_t graphemeClusterCount(std::string_view utf8);

// Whether `utf8` has at most `limit` grapheme clusters. Stops counting once
// the limit is passed, so a huge text is not walked to its end.
[[nodiscard]] bool hasAtMostGraphemeClusters(std::string_view utf8, std::size_t limit);

}  // namespace halvo
