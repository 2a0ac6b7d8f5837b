#pragma once

// Well-formed UTF-8 as Unicode defines it (no overlong forms, no surrogates,
// nothing above U+10FFFF), decided by ICU. Pure functions: any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace halvo {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kUtf8ReplacementCharacter = "\xEF\xBF\xBD";

// The byte sequence that starts at text[at] (at < text.size()): one
// well-formed character, or the maximal ill-formed subpart that Unicode
// replaces by one U+FFFD. `length` is at least 1.
struct Utf8Sequence {
    std::size_t length = 1;
    bool wellFormed = false;
};
[[nodiscard]] Utf8Sequence utf8SequenceAt(std::string_view text, std::size_t at) noexcept;

[[nodiscard]] bool isValidUtf8(std::string_view text) noexcept;

// `text` with each maximal ill-formed subpart replaced by one U+FFFD.
[[nodiscard]] std::string replacingInvalidUtf8(std::string_view text);

}  // namespace halvo
