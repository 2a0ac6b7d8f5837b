/*
 * Checks the two guards on calling page script with named arguments. isScriptIdentifier admits
 * only plain identifier names, and pageArgumentsJson turns an object of such names into JSON text,
 * giving nullopt for anything else.
 */
#include "Platform/WebKit/PageScriptCall.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(PageScriptCallTest, ParameterNamesMustBePlainIdentifiers) {
    struct Case {
        const char* name;
        bool accepted;
    };
    const Case cases[] = {
        {"state", true},    {"amount", true},  {"_x", true},        {"$y2", true},
        {"", false},        {"2x", false},     {"a-b", false},      {"a b", false},
        {"x);alert(1", false}, {"this", false}, {"function", false}, {"yield", false},
        {"arguments", false}, {"\xC3\xA9t\xC3\xA9", false},
    };
    // The streamed name labels a failing case; reserved words and names that would break out of a
    // parameter list are refused just like malformed ones.
    for (const auto& c : cases) EXPECT_EQ(isScriptIdentifier(c.name), c.accepted) << c.name;
}

TEST(PageScriptCallTest, ArgumentsTravelAsOneJsonValue) {
    nlohmann::json arguments = {{"state", {{"label", "</script><script>alert(1)</script>"}, {"visible", true}}}};
    const auto text = pageArgumentsJson(arguments);
    ASSERT_TRUE(text);
    // Whatever the text holds comes back as the same data.
    EXPECT_EQ(nlohmann::json::parse(*text), arguments);
}

TEST(PageScriptCallTest, RefusesArgumentsThatAreNotNamedParameters) {
    EXPECT_FALSE(pageArgumentsJson(nlohmann::json::array({1, 2})));
    EXPECT_FALSE(pageArgumentsJson("state"));
    // One bad key refuses the whole object, even though the other key is fine; an empty object
    // gives the text {}.
    EXPECT_FALSE(pageArgumentsJson(nlohmann::json{{"ok", 1}, {"x)=>0;(y", 2}}));
    EXPECT_EQ(pageArgumentsJson(nlohmann::json::object()), "{}");
}

TEST(PageScriptCallTest, AnyValueCanBePassed) {
    // Invalid UTF-8 and non-finite numbers must not make the call fail.
    nlohmann::json arguments = {{"state", {{"name", std::string("a\xFF" "b")}, {"n", std::nan("")}}}};
    const auto text = pageArgumentsJson(arguments);
    ASSERT_TRUE(text);
    const auto back = nlohmann::json::parse(*text);
    // The invalid byte comes back as the bytes shown and the NaN comes back as null, so the text
    // still parses.
    EXPECT_EQ(back["state"]["name"], "a\xEF\xBF\xBD" "b");
    EXPECT_TRUE(back["state"]["n"].is_null());
}

}  // namespace
}  // namespace halvo
