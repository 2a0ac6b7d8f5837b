/*
 * Test helpers that turn hex text into bytes and copy any byte range into a vector, so results
 * compare directly with EXPECT_EQ.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::testing {

inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    // Setting bit 0x20 lowercases a letter first, so 'B' and 'b' both give 11.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

template <class Bytes>
std::vector<std::uint8_t> vec(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

}  // namespace halvo::testing
