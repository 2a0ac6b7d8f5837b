/*
 * Checks applicationSupportDirectory against a table of XDG_DATA_HOME and HOME settings. Each loop
 * pass installs both with ScopedEnv and restores them when the pass ends. An absolute
 * XDG_DATA_HOME wins even with HOME unset. An unset, empty or relative one falls back to
 * HOME/.local/share. With no usable XDG_DATA_HOME and HOME unset or empty, there is no answer.
 */
#include "Platform/Foundation/ApplicationSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halvo {
namespace {

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Reads the old value before changing it, so the destructor can put back the exact prior
        // state, including "unset" when getenv gave null.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ApplicationSupport, FollowsXdgDataHomeThenHome) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<std::filesystem::path> expected;
    };
    const Case cases[] = {
        {"/data/xdg", "/home/u", std::filesystem::path("/data/xdg")},
        {nullptr, "/home/u", std::filesystem::path("/home/u/.local/share")},
        {"", "/home/u", std::filesystem::path("/home/u/.local/share")},
        {"relative/dir", "/home/u", std::filesystem::path("/home/u/.local/share")},
        {"/data/xdg", nullptr, std::filesystem::path("/data/xdg")},
        {nullptr, nullptr, std::nullopt},
        {nullptr, "", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(applicationSupportDirectory(), c.expected)
            << "XDG_DATA_HOME=" << (c.xdg ? c.xdg : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
    }
}

}  // namespace
}  // namespace halvo
