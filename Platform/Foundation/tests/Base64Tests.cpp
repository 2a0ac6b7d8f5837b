#include "Platform/Foundation/Base64.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648 section 10 test vectors, both directions.
TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64Encode(std::string_view(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), bytesOf(plain)) << encoded;
    }
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(255 - i);
    for (std::size_t len : {0u, 1u, 2u, 3u, 31u, 32u, 33u, 256u}) {
        std::vector<std::uint8_t> part(all.begin(), all.begin() + len);
        EXPECT_EQ(base64Decode(base64Encode(part)), part) << len;
    }
}

// Against a bit-by-bit encoder, for every length up to 100 bytes from
// several offsets and for bytes that put every 6-bit value at every
// position of a group; appending keeps what was there.
TEST(Base64, EncodingMatchesBitByBitReference) {
    auto reference = [](std::span<const std::uint8_t> bytes) {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (std::size_t bit = 0; bit < bytes.size() * 8; bit += 6) {
            int value = 0;
            for (std::size_t k = bit; k < bit + 6; ++k) {
                const int b = k < bytes.size() * 8 ? (bytes[k / 8] >> (7 - k % 8)) & 1 : 0;
                value = value << 1 | b;
            }
            out += alphabet[value];
        }
        while (out.size() % 4 != 0) out += '=';
        return out;
    };
    std::vector<std::uint8_t> bytes(300);
    std::uint32_t state = 1;
    for (auto& b : bytes) {
        state = state * 1103515245 + 12345;
        b = static_cast<std::uint8_t>(state >> 16);
    }
    // Runs of 0x00 and 0xFF and the 6-bit ramp 0, 1, ..., 63 spread over bytes.
    std::fill(bytes.begin() + 40, bytes.begin() + 60, 0x00);
    std::fill(bytes.begin() + 60, bytes.begin() + 80, 0xFF);
    for (int v = 0; v < 64; ++v) {
        const std::size_t bit = 80 * 8 + static_cast<std::size_t>(v) * 6;
        for (int k = 0; k < 6; ++k) {
            const std::size_t at = bit + static_cast<std::size_t>(k);
            const auto mask = static_cast<std::uint8_t>(0x80 >> (at % 8));
            if ((v >> (5 - k)) & 1) {
                bytes[at / 8] |= mask;
            } else {
                bytes[at / 8] &= static_cast<std::uint8_t>(~mask);
            }
        }
    }
    for (std::size_t offset : {0u, 1u, 2u, 40u, 80u, 81u, 82u})
        for (std::size_t len = 0; len + offset <= bytes.size() && len <= 100; ++len) {
            const std::span part(bytes.data() + offset, len);
            ASSERT_EQ(base64Encode(part), reference(part)) << "offset " << offset << ", " << len << " bytes";
        }
    std::string appended = "kept:";
    base64EncodeAppend(std::span(bytes.data(), 37), appended);
    EXPECT_EQ(appended, "kept:" + reference(std::span(bytes.data(), 37)));
}

TEST(Base64, StrictDecodingRejects) {
    const char* bad[] = {
        "Zg",           // padding missing
        "Zg=",          // padding incomplete
        "Zm9v\n",       // line break
        "Zm9v\r",       // carriage return
        " Zm9v",        // leading space
        "Zm 9v",        // inner space
        "Zm9vYg==\n",   // trailing LF
        "Z=9v",         // "=" inside
        "Zg==Zm9v",     // "=" before more data
        "====",         // padding only
        "Zm9-",         // URL-safe alphabet
        "Zm9_",         //
        "Zg===",        // three padding characters
        "Zm9vY",        // length not a multiple of 4
    };
    for (const char* text : bad) EXPECT_EQ(base64Decode(text), std::nullopt) << '"' << text << '"';
}

}  // namespace
}  // namespace halvo
