/*
 * Pins down the desktop entry helpers by example. An argument vector is quoted into an Exec line,
 * escaped for the file, unescaped and parsed back to the same vector, and anything the format
 * cannot carry is refused. A second group checks the key file reader: only the [Desktop Entry]
 * group counts, spaces around the equals sign go, the last duplicate wins and value escaping
 * survives a round trip. Booleans take true, 1, false and 0 and nothing else shown.
 */
#include "Platform/ServiceManagement/DesktopEntry.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

using Args = std::vector<std::string>;

// An argument is quoted only when it holds a space, a reserved character or nothing at all. Inside
// quotes a backslash goes before double quote, backtick, dollar and backslash, and % is doubled
// whether quoted or not.
TEST(DesktopEntryExec, QuotesByTheExecRulesAndReadsBack) {
    struct Case {
        Args argv;
        std::string line;  // before the file-level escaping
    } cases[] = {
        {{"/usr/bin/halvo"}, "/usr/bin/halvo"},
        {{"/usr/bin/halvo", "--console", "-x"}, "/usr/bin/halvo --console -x"},
        {{"/opt/Halvo VPN/bin/halvo"}, "\"/opt/Halvo VPN/bin/halvo\""},
        {{"/a", "$HOME"}, "/a \"\\$HOME\""},
        {{"/a", "quote\"d"}, "/a \"quote\\\"d\""},
        {{"/a", "back\\slash"}, "/a \"back\\\\slash\""},
        {{"/a", "tick`x"}, "/a \"tick\\`x\""},
        {{"/a", "it's"}, "/a \"it's\""},
        {{"/a", "a;b|c&d>e<f~g*h?i#j(k)l"}, "/a \"a;b|c&d>e<f~g*h?i#j(k)l\""},
        {{"/a", "100%"}, "/a 100%%"},
        {{"/a", "%f and %%"}, "/a \"%%f and %%%%\""},
        {{"/a", ""}, "/a \"\""},
        {{"/a", "tab\there"}, "/a \"tab\there\""},
        {{"/a", "new\nline"}, "/a \"new\nline\""},
        {{"/a", "caf\u00e9"}, "/a caf\u00e9"},
    };
    for (const auto& c : cases) {
        auto line = formatExecCommandLine(c.argv);
        ASSERT_TRUE(line) << c.line;
        EXPECT_EQ(*line, c.line);
        // Through the file and back, as a session reads it.
        auto back = parseExecCommandLine(unescapeDesktopEntryValue(escapeDesktopEntryValue(*line)));
        ASSERT_TRUE(back) << c.line;
        EXPECT_EQ(*back, c.argv) << c.line;
    }
}

// Traced: x\y is quoted by the Exec rules as "x\\y", and the file escaping doubles each of those
// two backslashes again, giving four.
TEST(DesktopEntryExec, ALiteralBackslashTakesFourInTheFile) {
    auto line = formatExecCommandLine({"/a", "x\\y"});
    ASSERT_TRUE(line);
    EXPECT_EQ(escapeDesktopEntryValue(*line), "/a \"x\\\\\\\\y\"");
}

TEST(DesktopEntryExec, RefusesWhatCannotBeExpressed) {
    // Each of these must be refused, never formatted into something that parses back differently.
    const Args refused[] = {
        {},
        {""},
        {"/opt/a=b/halvo"},                  // "=" in the program
        {"/a", std::string("x\0y", 3)},      // NUL
        {"/a", std::string("\xff", 1)},      // not UTF-8
        {"/a", std::string("\xed\xa0\x80", 3)},  // a surrogate
        {"/a", std::string("\xc0\xaf", 2)},  // overlong
    };
    for (const auto& argv : refused) EXPECT_FALSE(formatExecCommandLine(argv)) << ::testing::PrintToString(argv);
    EXPECT_TRUE(formatExecCommandLine({"/a", "x=y"}));  // only the program may not hold "="
}

TEST(DesktopEntryExec, ParsingRejectsBrokenLines) {
    // In order: empty, blank, an unclosed quote, an unquoted reserved character, a field code, a
    // lone percent, an unknown escape inside quotes and an unquoted dollar.
    for (const char* line : {"", "   ", "\"/a", "/a b;c", "/a %f", "/a %", "\"/a\\q\"", "/a $x"})
        EXPECT_FALSE(parseExecCommandLine(line)) << line;
    // Runs of spaces separate arguments and are dropped at both ends, while the quoted space stays
    // inside its argument.
    EXPECT_EQ(parseExecCommandLine("  /a   \"b c\"  d "), (Args{"/a", "b c", "d"}));
}

TEST(DesktopEntryFile, ReadsTheDesktopEntryGroupOnly) {
    // The text mixes CRLF and LF endings, a comment, groups before and after [Desktop Entry],
    // spaces around the equals sign, a localized key, a repeated key and a line without one; none
    // of it may fail the parse.
    const std::string text =
        "# comment\n"
        "[Other]\n"
        "Hidden=true\n"
        "[Desktop Entry]\r\n"
        "Type=Application\r\n"
        "Name = HalvoVPN\n"
        "Name[de]=Anderer\n"
        "Comment=\\sled by a space\\nand a second line \n"
        "X-GNOME-Autostart-enabled=true\n"
        "X-GNOME-Autostart-enabled=false\n"
        "no equals sign\n"
        "[Desktop Action quit]\n"
        "Exec=/bin/false\n";
    auto keys = parseDesktopEntry(text);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->at("Type"), "Application");
    EXPECT_EQ(keys->at("Name"), "HalvoVPN");
    // \s gives the leading space and \n the break, and the space before the real newline is kept:
    // only the spaces next to the equals sign are trimmed.
    EXPECT_EQ(keys->at("Comment"), " led by a space\nand a second line ");
    EXPECT_EQ(keys->at("X-GNOME-Autostart-enabled"), "false");  // the last one holds
    EXPECT_EQ(keys->count("Hidden"), 0u);
    EXPECT_EQ(keys->count("Exec"), 0u);
    // A localized key is not stored under its bracketed name.
    EXPECT_EQ(keys->count("Name[de]"), 0u);

    // A key before any group header, or no group at all, fails the whole parse.
    EXPECT_FALSE(parseDesktopEntry("Type=Application\n"));
    EXPECT_FALSE(parseDesktopEntry(""));
}

TEST(DesktopEntryFile, ValueEscapingRoundTrips) {
    // Each value has edge whitespace, a backslash, a line break or text that already looks like an
    // escape; escaped, it must fit on one line and read back unchanged.
    for (std::string value : {" lead", "\ttab", "a\\b", "line\nbreak\r", "\\s literal", "trail "}) {
        const std::string escaped = escapeDesktopEntryValue(value);
        EXPECT_EQ(escaped.find('\n'), std::string::npos);
        auto keys = parseDesktopEntry("[Desktop Entry]\nK=" + escaped + "\n");
        ASSERT_TRUE(keys);
        EXPECT_EQ(keys->at("K"), value);
    }
}

TEST(DesktopEntryFile, Booleans) {
    EXPECT_EQ(desktopEntryBoolean("true"), true);
    EXPECT_EQ(desktopEntryBoolean("1"), true);
    EXPECT_EQ(desktopEntryBoolean("false"), false);
    EXPECT_EQ(desktopEntryBoolean("0"), false);
    // Matching is case-sensitive.
    EXPECT_EQ(desktopEntryBoolean("True"), std::nullopt);
    EXPECT_EQ(desktopEntryBoolean(""), std::nullopt);
}

}  // namespace
}  // namespace halvo
