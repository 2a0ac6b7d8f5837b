/*
 * Splits text into its non-empty lines, as views into the caller's text.
 */
#include "App/AtlasExplorer/OutputText.h"

#include <cstdint>

namespace halvo::outputtext {

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0, i = 0;
    // Keeps the line before a break unless it is empty, then resumes after the break's bytes.
    auto cut = [&](std::size_t end, std::size_t next) {
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = next;
        i = next;
    };
    while (i < text.size()) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            // CR LF leaves an empty line between its two breaks, which is dropped: "a", CR, LF,
            // "b" yields "a" and "b".
            cut(i, i + 1);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<std::uint8_t>(text[i + 1]) == 0x85) {
            // U+0085 takes two bytes in UTF-8; U+2028 and U+2029 below take three.
            cut(i, i + 2);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<std::uint8_t>(text[i + 1]) == 0x80 &&
                   (static_cast<std::uint8_t>(text[i + 2]) == 0xA8 || static_cast<std::uint8_t>(text[i + 2]) == 0xA9)) {
            cut(i, i + 3);
        } else {
            ++i;
        }
    }
    if (text.size() > start) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace halvo::outputtext
