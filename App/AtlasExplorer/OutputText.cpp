#include "App/AtlasExplorer/OutputText.h"

#include <cstdint>

namespace halvo::outputtext {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts with `lead` and the range
// its second byte must lie in; length 0 for a byte that cannot start one.
struct Lead {
    int length;
    std::uint8_t low, high;
};

Lead leadOf(std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        const Lead lead = leadOf(b);
        if (lead.length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t k = i + 1;
        bool complete = true;
        for (int position = 1; position < lead.length; ++position, ++k) {
            if (k >= n) {
                complete = false;
                break;
            }
            const auto c = static_cast<std::uint8_t>(bytes[k]);
            const std::uint8_t low = position == 1 ? lead.low : 0x80;
            const std::uint8_t high = position == 1 ? lead.high : 0xBF;
            if (c < low || c > high) {
                complete = false;
                break;
            }
        }
        if (complete) {
            out.append(bytes.substr(i, k - i));
        } else {
            out += kReplacement;  // the bytes up to the offending one form one ill-formed subpart
        }
        i = k;
    }
    return out;
}

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0, i = 0;
    auto cut = [&](std::size_t end, std::size_t next) {
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = next;
        i = next;
    };
    while (i < text.size()) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            cut(i, i + 1);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<std::uint8_t>(text[i + 1]) == 0x85) {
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
