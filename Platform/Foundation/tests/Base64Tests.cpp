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
