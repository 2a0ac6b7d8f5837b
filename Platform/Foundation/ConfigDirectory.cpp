/*
 * Finds the user's configuration folder, accepting only absolute paths, taken in this order from
 * XDG_CONFIG_HOME, HOME, and the password database entry for the real user id.
 */
#include "Platform/Foundation/ConfigDirectory.h"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace halvo {

namespace {

std::optional<std::filesystem::path> homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home);
    // The buffer holds the entry's strings; a failed lookup, or one needing more than 16384 bytes,
    // falls through to nullopt.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> userConfigDirectory() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
    if (auto home = homeDirectory()) return *home / ".config";
    return std::nullopt;
}

}  // namespace halvo
