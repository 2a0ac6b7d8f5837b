/*
 * Checks parseLaunchOptions on argument lists: accepted ones yield a LaunchOptions whose flags and
 * tray icon folder match the case, unknown or incomplete ones yield an error string, and the
 * autostart command from LoginItemConfiguration::forCurrentProcess parses, after its program, as a
 * login start without console.
 */
#include "App/LaunchOptions.h"

#include "Platform/ServiceManagement/AppService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvo {
namespace {

TEST(LaunchOptionsTest, ReadsTheCommandLine) {
    struct Case {
        std::vector<std::string_view> arguments;
        bool console;
        std::optional<std::string> folder;
        bool help;
        // Defaulted to false so most cases can omit them; the --version case spells out false,
        // false, true to reach version.
        bool loginStart = false;
        bool version = false;
    };
    const Case cases[] = {
        {{}, false, std::nullopt, false},
        {{"--console"}, true, std::nullopt, false},
        {{"--console", "--tray-icons", "/tmp/icons"}, true, "/tmp/icons", false},
        {{"--tray-icons=/tmp/x y"}, false, "/tmp/x y", false},
        {{"--help"}, false, std::nullopt, true},
        {{"-h"}, false, std::nullopt, true},
        {{"--version"}, false, std::nullopt, false, false, true},
        {{"--login-start"}, false, std::nullopt, false, true},
        {{"--console", "--login-start", "--tray-icons", "/t"}, true, "/t", false, true},
    };
    for (const auto& c : cases) {
        auto parsed = parseLaunchOptions(c.arguments);
        auto* options = std::get_if<LaunchOptions>(&parsed);
        // When parsing fails the variant holds the error message, printed here to show why.
        ASSERT_NE(options, nullptr) << std::get<std::string>(parsed);
        EXPECT_EQ(options->console, c.console);
        // Compared as optional strings, so a missing folder matches nullopt; "--tray-icons=/tmp/x
        // y" must give "/tmp/x y" with its space kept.
        EXPECT_EQ(options->trayIconFolder ? std::optional<std::string>(options->trayIconFolder->string()) : std::nullopt,
                  c.folder);
        EXPECT_EQ(options->help, c.help);
        EXPECT_EQ(options->loginStart, c.loginStart);
        EXPECT_EQ(options->version, c.version);
    }
}

TEST(LaunchOptionsTest, TheAutostartEntryStartsALoginStart) {
    // What the session runs at login, after the program, is a login start.
    const auto command = LoginItemConfiguration::forCurrentProcess().command;
    ASSERT_GE(command.size(), 2u);
    // Element 0 is the program itself, so only the arguments after it are parsed.
    const std::vector<std::string_view> arguments(command.begin() + 1, command.end());
    auto parsed = parseLaunchOptions(arguments);
    auto* options = std::get_if<LaunchOptions>(&parsed);
    ASSERT_NE(options, nullptr) << std::get<std::string>(parsed);
    EXPECT_TRUE(options->loginStart);
    EXPECT_FALSE(options->console);
}

TEST(LaunchOptionsTest, RefusesWhatItDoesNotKnow) {
    // A misspelling, a flag without its value, an empty value, a missing dash prefix, an unknown
    // option after a valid one, a value on a plain flag, and a prefix of a real flag.
    const std::vector<std::vector<std::string_view>> cases = {
        {"--consol"}, {"--tray-icons"}, {"--tray-icons="}, {"console"}, {"--console", "-x"}, {"--login-start=1"}, {"--login"}};
    for (const auto& arguments : cases) {
        auto parsed = parseLaunchOptions(arguments);
        EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << arguments.back();
    }
}

}  // namespace
}  // namespace halvo
