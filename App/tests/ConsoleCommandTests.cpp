/*
 * Checks the two functions that turn one line of console input into a command: parseConsoleCommand
 * and isBlankConsoleLine. Each test feeds literal lines and inspects the returned variant. On
 * success it holds a ConsoleCommand whose own alternative names the kind of command; on failure it
 * holds a ConsoleParseError with a message and, when the line got as far as a usable id, that id.
 * Error cases match only a fragment of the message, so wording around that fragment may change
 * without breaking them.
 */
#include "App/Console/ConsoleCommand.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo {
namespace {

// Kinds whose fields carry data get their own block with field checks; the rest only need to land
// on the right alternative.
TEST(ConsoleCommandTest, ReadsEveryKindOfCommand) {
    {
        auto parsed = parseConsoleCommand(R"({"id": 1, "call": "HalvoDesktop.invoke", "args": ["readPreferences", "{}"]})");
        // The outer get_if yields null on a parse error, and get_if on a null pointer yields null
        // too, so one ASSERT_NE covers both a failed parse and a wrong command kind.
        auto* call = std::get_if<console::Call>(std::get_if<ConsoleCommand>(&parsed));
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->id, 1);
        EXPECT_EQ(call->target, "HalvoDesktop.invoke");
        // args keeps its JSON form as an array rather than being split into typed values.
        EXPECT_EQ(call->args, nlohmann::json::array({"readPreferences", "{}"}));
    }
    {
        // A text id is echoed as given; no "args" means none.
        auto parsed = parseConsoleCommand(R"({"call": "HalvoVpnMacNative.getStatus", "id": "s"})");
        auto* call = std::get_if<console::Call>(std::get_if<ConsoleCommand>(&parsed));
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->id, "s");
        EXPECT_EQ(call->args, nlohmann::json::array());
    }
    {
        auto parsed = parseConsoleCommand(R"({"listen": "halvoDesktopAction"})");
        auto* listen = std::get_if<console::Listen>(std::get_if<ConsoleCommand>(&parsed));
        ASSERT_NE(listen, nullptr);
        EXPECT_EQ(listen->event, "halvoDesktopAction");
    }
    {
        auto parsed = parseConsoleCommand(R"({"view": "HalvoConnectionAtlas", "props": {"onAtlasStatus": true}})");
        auto* view = std::get_if<console::CreateView>(std::get_if<ConsoleCommand>(&parsed));
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->name, "HalvoConnectionAtlas");
        // props is kept as the JSON object given.
        EXPECT_EQ(view->props, (nlohmann::json{{"onAtlasStatus", true}}));
    }
    {
        auto parsed = parseConsoleCommand(R"({"ui": "menu", "item": "toggle"})");
        auto* choice = std::get_if<console::MenuChoice>(std::get_if<ConsoleCommand>(&parsed));
        ASSERT_NE(choice, nullptr);
        EXPECT_EQ(choice->item, "toggle");
    }
    {
        auto parsed = parseConsoleCommand(R"({"ui": "resize", "width": 440, "height": 800.5})");
        auto* resize = std::get_if<console::Resize>(std::get_if<ConsoleCommand>(&parsed));
        ASSERT_NE(resize, nullptr);
        EXPECT_EQ(resize->width, 440);
        // A non-integer height such as 800.5 comes through unchanged.
        EXPECT_EQ(resize->height, 800.5);
    }

    struct Simple {
        const char* line;
        std::size_t index;
    };
    // Each expected index comes from a default-built alternative, so the table keeps working if
    // the variant's alternatives are reordered. The padded reopen line shows that white space
    // around the object is accepted.
    const Simple simple[] = {
        {R"({"unlisten": "halvoVpnStatusChanged"})", ConsoleCommand(console::Unlisten{}).index()},
        {R"({"mount": true})", ConsoleCommand(console::Mount{}).index()},
        {R"({"update": 2, "props": {}})", ConsoleCommand(console::UpdateView{}).index()},
        {R"({"remove": 2})", ConsoleCommand(console::RemoveView{}).index()},
        {R"({"ui": "appMenu", "item": "About HalvoVPN"})", ConsoleCommand(console::AppMenuChoice{}).index()},
        {R"({"ui": "close"})", ConsoleCommand(console::CloseWindow{}).index()},
        {R"( {"ui":"reopen"} )", ConsoleCommand(console::Reopen{}).index()},
        {R"({"ui": "minimize"})", ConsoleCommand(console::Minimize{}).index()},
        {R"({"ui": "screenshot"})", ConsoleCommand(console::Screenshot{}).index()},
        {R"({"ui": "quit"})", ConsoleCommand(console::Quit{}).index()},
    };
    for (const auto& c : simple) {
        auto parsed = parseConsoleCommand(c.line);
        auto* command = std::get_if<ConsoleCommand>(&parsed);
        // The streamed std::get is evaluated only when the assertion fails, that is when the
        // variant holds the error, so it cannot throw here.
        ASSERT_NE(command, nullptr) << c.line << ": " << std::get<ConsoleParseError>(parsed).message;
        EXPECT_EQ(command->index(), c.index) << c.line;
    }
}

// Every line here must come back as an error, never as a command.
TEST(ConsoleCommandTest, RefusesMalformedLinesWithAReason) {
    struct Case {
        std::string line;
        const char* reason;   // part of the message
        nlohmann::json id;    // the id the error names, if any
    };
    // An id is reported only when the line reached a valid id before failing. The call errors
    // after a numeric id of 7 name it, while a non-integer or array id names none. A "listen"
    // carrying an id is refused because ids belong to calls. The 70-bracket line shows the depth
    // limit lies below 70, and 1e400, which no double holds, is reported as not JSON.
    const Case cases[] = {
        {"hello", "not JSON", nullptr},
        {R"({"id": 1, "call": "HalvoDesktop.invoke")", "not JSON", nullptr},
        {"\"\xff\xfe\"", "not JSON", nullptr},  // not UTF-8
        {"[1, 2]", "one JSON object", nullptr},
        {"42", "one JSON object", nullptr},
        {"{}", "unknown command", nullptr},
        {R"({"cal": "X.y", "id": 1})", "unknown command", nullptr},
        {R"({"call": "HalvoDesktop.invoke", "args": []})", "needs an \"id\"", nullptr},
        {R"({"id": 1.5, "call": "HalvoDesktop.invoke"})", "\"id\" must be", nullptr},
        {R"({"id": [1], "call": "HalvoDesktop.invoke"})", "\"id\" must be", nullptr},
        {R"({"id": 7, "call": "HalvoDesktop"})", "Module.method", 7},
        {R"({"id": 7, "call": ".invoke"})", "Module.method", 7},
        {R"({"id": 7, "call": 3})", "\"call\" must be", 7},
        {R"({"id": 7, "call": "A.b", "args": "x"})", "\"args\" must be an array", 7},
        {R"({"id": 7, "call": "A.b", "arg": []})", "unexpected key \"arg\"", 7},
        {R"({"id": 7, "listen": "halvoDesktopAction"})", "belongs to calls only", nullptr},
        {R"({"listen": "a", "ui": "quit"})", "one command per line", nullptr},
        {R"({"listen": ""})", "must name an event", nullptr},
        {R"({"listen": 3})", "must name an event", nullptr},
        {R"({"mount": false})", "takes true", nullptr},
        {R"({"mount": true, "x": 1})", "unexpected key \"x\"", nullptr},
        {R"({"view": 3})", "must name a view manager", nullptr},
        {R"({"view": "V", "props": []})", "\"props\" must be an object", nullptr},
        {R"({"update": 0, "props": {}})", "view tag", nullptr},
        {R"({"update": -2, "props": {}})", "view tag", nullptr},
        {R"({"update": 1})", "needs \"props\"", nullptr},
        {R"({"remove": "1"})", "view tag", nullptr},
        {R"({"ui": "menu"})", "needs an \"item\"", nullptr},
        {R"({"ui": "menu", "item": 3})", "needs an \"item\"", nullptr},
        {R"({"ui": "fly"})", "unknown ui action", nullptr},
        {R"({"ui": 1})", "\"ui\" must be a text", nullptr},
        {R"({"ui": "close", "item": "x"})", "unexpected key \"item\"", nullptr},
        {R"({"ui": "resize", "width": 0, "height": 10})", "positive", nullptr},
        {R"({"ui": "resize", "width": "1", "height": 10})", "positive", nullptr},
        {std::string(70, '[') + std::string(70, ']'), "nests deeper", nullptr},
        // Numbers no double holds: an error line, not an uncaught exception.
        {R"({"id":2,"call":"HalvoVpnMacNative.getStatus","args":[1e400]})", "not JSON", nullptr},
        {R"({"id":2,"call":"HalvoVpnMacNative.getStatus","args":[-1e400]})", "not JSON", nullptr},
        {R"({"id":2,"call":"A.b","args":[)" + std::string(300000, '[') + std::string(300000, ']') + "]}",
         "nests deeper", nullptr},
    };
    // ASSERT stops at the first line that parses, because the checks below would dereference a
    // null failure.
    for (const auto& c : cases) {
        auto parsed = parseConsoleCommand(c.line);
        auto* failure = std::get_if<ConsoleParseError>(&parsed);
        ASSERT_NE(failure, nullptr) << c.line;
        EXPECT_NE(failure->message.find(c.reason), std::string::npos) << c.line << " -> " << failure->message;
        // A null id column compares equal to the id of an error that names none.
        EXPECT_EQ(failure->id, c.id) << c.line;
    }
}

// 100 open brackets inside a string must not trip the depth limit that the 70-bracket line trips,
// so nesting is counted on JSON structure and not on raw characters.
TEST(ConsoleCommandTest, BracketsInsideStringsDoNotCountAsNesting) {
    const std::string deepText = R"({"id": 1, "call": "A.b", "args": [")" + std::string(100, '[') + R"("]})";
    auto parsed = parseConsoleCommand(deepText);
    EXPECT_TRUE(std::holds_alternative<ConsoleCommand>(parsed));
}

// Empty text, spaces, tabs and a carriage return all count as blank; any other character makes the
// line something to parse.
TEST(ConsoleCommandTest, BlankLinesAreOnlyWhiteSpace) {
    EXPECT_TRUE(isBlankConsoleLine(""));
    EXPECT_TRUE(isBlankConsoleLine(" \t\r"));
    EXPECT_FALSE(isBlankConsoleLine(" x "));
}

}  // namespace
}  // namespace halvo
