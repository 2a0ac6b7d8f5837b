/*
 * Checks parseOutsideJson, which returns either a JSON value or an OutsideJsonError with a kind
 * and a non-empty message, never an exception. Syntax errors, numbers beyond a double's range,
 * ill-formed UTF-8, embedded NULs and trailing text are malformed. Container nesting past the
 * limit, 64 unless given, is tooDeep.
 */
#include "Platform/Foundation/OutsideJson.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

// Wraps inner in the given number of arrays: nested(2) is "[[1]]", which is depth 2.
std::string nested(std::size_t levels, const std::string& inner = "1") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(OutsideJsonTest, ValidTextsKeepTheirValuesAndTypes) {
    auto parsed = parseOutsideJson(R"({"a": [1, 2.5, "x", true, null], "b": {"c": -3}})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, nlohmann::json::parse(R"({"a": [1, 2.5, "x", true, null], "b": {"c": -3}})"));
    // -3 stays an integer rather than being widened to a double.
    EXPECT_TRUE((*parsed)["b"]["c"].is_number_integer());
}

TEST(OutsideJsonTest, HostileTextsAreErrorsNeverExceptions) {
    using Kind = OutsideJsonError::Kind;
    struct Case {
        std::string text;
        Kind kind;
    };
    const std::vector<Case> cases{
        {"", Kind::malformed},
        {"{not json", Kind::malformed},
        {"[1e400]", Kind::malformed},                     // out of a double's range
        {"-1e999", Kind::malformed},
        {"\"\xff\xfe\"", Kind::malformed},                // ill-formed UTF-8
        {"[1] trailing", Kind::malformed},
        {std::string("[1]\0[2]", 7), Kind::malformed},       // nothing may follow a NUL
        {std::string("[\"a\0b\"]", 7), Kind::malformed},
        {nested(65), Kind::tooDeep},
        {"{\"k\":" + nested(64) + "}", Kind::tooDeep},
        {nested(300000), Kind::tooDeep},                  // no recursion per level
        {nested(300000).substr(0, 300001), Kind::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        auto parsed = parseOutsideJson(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind, c.kind);
        EXPECT_FALSE(parsed.error().message.empty());
    }
}

TEST(OutsideJsonTest, DepthLimitCountsContainersAndSkipsStrings) {
    EXPECT_TRUE(parseOutsideJson(nested(64)));
    // Brackets inside a string are text.
    EXPECT_TRUE(parseOutsideJson("[\"" + nested(300000) + "\"]"));
    EXPECT_TRUE(parseOutsideJson(nested(3), 3));
    EXPECT_FALSE(parseOutsideJson(nested(4), 3));
    // A limit of 0 admits a bare scalar but no container at all.
    EXPECT_TRUE(parseOutsideJson("5", 0));
    EXPECT_FALSE(parseOutsideJson("[]", 0));
    // A deep text that is also malformed later reports the syntax error.
    auto both = parseOutsideJson(nested(100) + ",");
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().kind, OutsideJsonError::Kind::malformed);
}

}  // namespace
}  // namespace halvo
