#include "Platform/Foundation/Utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace halvo {
namespace {

constexpr std::string_view kFffd = kUtf8ReplacementCharacter;

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts) out += part;
    return out;
}

TEST(Utf8, ReplacesEachMaximalIllFormedSubpartOnce) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"ASCII with controls", std::string("a\0\x7f", 3), std::string("a\0\x7f", 3)},
        {"every length of well-formed character", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8C\x8D",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8C\x8D"},
        {"edges of the code space", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        // The example of the Unicode Standard's table 3-8.
        {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         cat({"a", kFffd, kFffd, kFffd, "b", kFffd, "c", kFffd, kFffd, "d"})},
        {"bytes that never occur", "\xC0\xC1\xF5\xFF", cat({kFffd, kFffd, kFffd, kFffd})},
        {"overlong forms", "\xC0\xAF\xE0\x80\xAF\xF0\x80\x80\xAF",
         cat({kFffd, kFffd, kFffd, kFffd, kFffd, kFffd, kFffd, kFffd, kFffd})},
        {"surrogate", "\xED\xA0\x80x", cat({kFffd, kFffd, kFffd, "x"})},
        {"above U+10FFFF", "\xF4\x90\x80\x80", cat({kFffd, kFffd, kFffd, kFffd})},
        {"truncated at the end", "a\xF0\x9F\x8C", cat({"a", kFffd})},
        {"truncated before ASCII", "\xE2\x82z", cat({kFffd, "z"})},
        {"lone trail bytes", "\x80\xBF", cat({kFffd, kFffd})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replacingInvalidUtf8(c.input), c.expected);
        EXPECT_EQ(isValidUtf8(c.input), c.input == c.expected);
    }
}

TEST(Utf8, SequenceAtGivesLengthAndForm) {
    const std::string text = "a\xE2\x82\xAC\xF0\x9F\x8C!";  // a, euro sign, a cut-off four-byte form, !
    const struct {
        std::size_t at;
        std::size_t length;
        bool wellFormed;
    } cases[] = {{0, 1, true}, {1, 3, true}, {2, 1, false}, {4, 3, false}, {5, 1, false}, {7, 1, true}};
    for (const auto& c : cases) {
        const auto sequence = utf8SequenceAt(text, c.at);
        EXPECT_EQ(sequence.length, c.length) << c.at;
        EXPECT_EQ(sequence.wellFormed, c.wellFormed) << c.at;
    }
}

// The code point of a sequence decoded by the bit layout alone (length from
// the lead byte's high bits, six bits per trail byte), or none when the
// layout is broken; overlong forms, surrogates and values past U+10FFFF are
// left for the caller to judge.
std::optional<std::uint32_t> decodeLayout(const std::uint8_t* p, std::size_t size) {
    const std::uint8_t lead = p[0];
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || length != size) return std::nullopt;
    std::uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return std::nullopt;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    return cp;
}

bool validByDefinition(const std::uint8_t* p, std::size_t size) {
    const auto cp = decodeLayout(p, size);
    if (!cp) return false;
    const std::size_t shortest = *cp < 0x80 ? 1 : *cp < 0x800 ? 2 : *cp < 0x10000 ? 3 : 4;
    return shortest == size && *cp <= 0x10FFFF && !(*cp >= 0xD800 && *cp <= 0xDFFF);
}

// Every one- and two-byte text, every three-byte text after a lead of a
// longer form, and four-byte texts over every lead and second byte agree with the definition of a single well-formed character.
TEST(Utf8, ValidityAgreesWithTheDefinitionForSingleCharacters) {
    std::uint8_t bytes[4];
    auto check = [&](std::size_t size) {
        const std::string_view text(reinterpret_cast<const char*>(bytes), size);
        const bool expected = validByDefinition(bytes, size);
        // A text that is one character long by its lead byte: valid exactly
        // when that character is well-formed.
        if (decodeLayout(bytes, size) || size == 1) {
            ASSERT_EQ(isValidUtf8(text), expected) << std::hex << int(bytes[0]) << " " << int(bytes[1]);
        }
        if (expected) {
            ASSERT_EQ(utf8SequenceAt(text, 0).length, size);
        }
    };
    for (unsigned a = 0; a < 256; ++a) {
        bytes[0] = static_cast<std::uint8_t>(a);
        check(1);
        for (unsigned b = 0; b < 256; ++b) {
            bytes[1] = static_cast<std::uint8_t>(b);
            check(2);
            if (a < 0xE0 || a > 0xF7) continue;  // only three- and four-byte leads go on
            for (unsigned c = 0; c < 256; ++c) {
                bytes[2] = static_cast<std::uint8_t>(c);
                check(3);
                if (a >= 0xF0 && a <= 0xF7 && (c == 0x80 || c == 0xBF)) {
                    for (unsigned d : {0x7Fu, 0x80u, 0xBFu, 0xC0u}) {
                        bytes[3] = static_cast<std::uint8_t>(d);
                        check(4);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace halvo
