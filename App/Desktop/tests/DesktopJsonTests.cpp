/*
 * Tests the text helpers of DesktopJson. parseDesktopArguments turns an arguments text into an
 * object, or refuses it. writeDesktopAnswer writes a value as compact text with sorted keys, or
 * refuses it. latencyAnswer gives the shortest text for a latency, and isDottedQuad checks an IPv4
 * address text.
 */
#include "App/Desktop/DesktopJson.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

// An object passes through, and any array, whatever it holds, becomes an empty object. Empty text,
// scalars, null, a truncated object, trailing text and an invalid UTF-8 byte all give no value.
TEST(DesktopJsonTest, ArgumentsAreAnObjectOrAnArray) {
    struct Case {
        const char* text;
        std::optional<nlohmann::json> expected;
    };
    const Case cases[] = {
        {R"({"a":1})", nlohmann::json{{"a", 1}}},
        {"[]", nlohmann::json::object()},
        {"[1,2]", nlohmann::json::object()},
        {"{}", nlohmann::json::object()},
        {"", std::nullopt},
        {"null", std::nullopt},
        {"3", std::nullopt},
        {"\"x\"", std::nullopt},
        {"true", std::nullopt},
        {"{", std::nullopt},
        {"{} x", std::nullopt},
        {"{\"a\":\"\xff\"}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDesktopArguments(c.text), c.expected) << c.text;
}

// Keys come out sorted whatever order they were given in: startMinimized, given first, ends last.
// Non-ASCII text is kept as is. A string with an invalid UTF-8 byte, or an infinite number, gives
// no text.
TEST(DesktopJsonTest, AnswersAreCompactWithSortedKeysAndBareValues) {
    EXPECT_EQ(writeDesktopAnswer(nullptr), "null");
    EXPECT_EQ(writeDesktopAnswer({{"startMinimized", false}, {"closeToTray", true}, {"favorites", nlohmann::json::array()}}),
              R"({"closeToTray":true,"favorites":[],"startMinimized":false})");
    EXPECT_EQ(writeDesktopAnswer(nlohmann::json("a\u00e9")), "\"a\u00e9\"");
    EXPECT_EQ(writeDesktopAnswer(nlohmann::json{{"x", std::string("\xff")}}), std::nullopt);
    EXPECT_EQ(writeDesktopAnswer(nlohmann::json{{"x", std::numeric_limits<double>::infinity()}}), std::nullopt);
}

// Whole numbers keep a trailing ".0", and 1/3 gets the 16 digits of its shortest round-trip form.
// No value gives "null".
TEST(DesktopJsonTest, LatencyIsTheShortestRoundTripText) {
    struct Case {
        std::optional<double> value;
        const char* text;
    };
    const Case cases[] = {
        {3.0, "3.0"}, {12.5, "12.5"}, {0.1, "0.1"}, {0.0, "0.0"}, {1234567.0, "1234567.0"},
        {1.0 / 3.0, "0.3333333333333333"}, {std::nullopt, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(latencyAnswer(c.value), c.text);
}

// Each of the four parts is one to three ASCII digits with a value of at most 255, so "010" passes
// and "0001" fails. Empty parts, signs, surrounding whitespace, a newline and non-ASCII digits all
// fail.
TEST(DesktopJsonTest, DottedQuads) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"1.2.3.4", true},     {"010.0.0.1", true},   {"255.255.255.255", true}, {"0.0.0.0", true},
        {"256.1.1.1", false},  {"1.2.3", false},      {"1.2.3.4.5", false},      {" 1.2.3.4", false},
        {"1.2.3.4 ", false},   {"1.2.3.4\n", false},  {"1..3.4", false},         {"1.2.3.", false},
        {".1.2.3", false},     {"1000.1.1.1", false}, {"0001.1.1.1", false},     {"", false},
        {"a.b.c.d", false},    {"1.2.3.-4", false},   {"\xd9\xa1.2.3.4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isDottedQuad(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace halvo
