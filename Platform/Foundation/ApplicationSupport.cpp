/*
 * Finds the user's data folder: an absolute XDG_DATA_HOME, else HOME with .local/share appended;
 * it only builds the path and touches no file.
 */
#include "Platform/Foundation/ApplicationSupport.h"

#include <cstdlib>

namespace halvo {

std::optional<std::filesystem::path> applicationSupportDirectory() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        std::filesystem::path path(xdg);
        if (path.is_absolute()) return path;
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::filesystem::path(home) / ".local" / "share";
    }
    return std::nullopt;
}

}  // namespace halvo
