#include "App/LaunchOptions.h"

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
    };
    const Case cases[] = {
        {{}, false, std::nullopt, false},
        {{"--console"}, true, std::nullopt, false},
        {{"--console", "--tray-icons", "/tmp/icons"}, true, "/tmp/icons", false},
        {{"--tray-icons=/tmp/x y"}, false, "/tmp/x y", false},
        {{"--help"}, false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto parsed = parseLaunchOptions(c.arguments);
        auto* options = std::get_if<LaunchOptions>(&parsed);
        ASSERT_NE(options, nullptr) << std::get<std::string>(parsed);
        EXPECT_EQ(options->console, c.console);
        EXPECT_EQ(options->trayIconFolder ? std::optional<std::string>(options->trayIconFolder->string()) : std::nullopt,
                  c.folder);
        EXPECT_EQ(options->help, c.help);
    }
}

TEST(LaunchOptionsTest, RefusesWhatItDoesNotKnow) {
    const std::vector<std::vector<std::string_view>> cases = {
        {"--consol"}, {"--tray-icons"}, {"--tray-icons="}, {"console"}, {"--console", "-x"}};
    for (const auto& arguments : cases) {
        auto parsed = parseLaunchOptions(arguments);
        EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << arguments.back();
    }
}

}  // namespace
}  // namespace halvo
