/*
 * Decodes one sequence at a time with ICU's U8_NEXT. isValidUtf8 stops at the first ill-formed
 * sequence. replacingInvalidUtf8 copies well-formed sequences and writes one
 * kUtf8ReplacementCharacter for each ill-formed subpart. Both advance by the length that
 * utf8SequenceAt reports.
 */
#include "Platform/Foundation/Utf8.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace halvo {

Utf8Sequence utf8SequenceAt(std::string_view text, std::size_t at) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t next = at;
    UChar32 c = 0;
    // ICU's U8_NEXT consumes exactly the maximal subpart of an ill-formed
    // sequence and gives a negative c for it.
    U8_NEXT(bytes, next, text.size(), c);
    // The length is the number of bytes consumed: C3 A9 gives {2, true}, and a lone 0x80 gives {1,
    // false}. The callers' loops rely on this length being at least 1 for any at below
    // text.size().
    return {next - at, c >= 0};
}

bool isValidUtf8(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Sequence sequence = utf8SequenceAt(text, at);
        if (!sequence.wellFormed) return false;
        at += sequence.length;
    }
    return true;
}

std::string replacingInvalidUtf8(std::string_view text) {
    std::string out;
    // Only a first guess at the size: one bad byte becomes the multi-byte replacement character,
    // so the output can be longer than the input.
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Sequence sequence = utf8SequenceAt(text, at);
        if (sequence.wellFormed) {
            out.append(text.substr(at, sequence.length));
        } else {
            out.append(kUtf8ReplacementCharacter);
        }
        at += sequence.length;
    }
    return out;
}

}  // namespace halvo
