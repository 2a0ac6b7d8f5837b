#pragma once

// Opening the session's startup-applications settings for a person: the
// desktop's own settings page where the desktop is known and its program is
// installed, else the autostart folder in the file manager through xdg-open.
// Programs are found on PATH and run as a child without a shell (an argument
// vector; nothing is interpolated), with standard input and output on
// /dev/null, in a session of their own; the child is reaped when it ends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/PlatformError.h"

namespace halvo {

// The commands to try, in order, for the desktops named by
// $XDG_CURRENT_DESKTOP (`desktops`, a colon-separated list such as
// "ubuntu:GNOME"), ending with xdg-open on `autostartFolder`. Programs are
// bare names, to be found on PATH.
[[nodiscard]] std::vector<std::vector<std::string>> autostartSettingsCommands(std::string_view desktops,
                                                                              const std::filesystem::path& autostartFolder);

// The executable regular file `program` in the first folder of `searchPath`
// (PATH's form) that holds one; relative and empty entries are skipped, so
// the working directory never decides what runs. None when there is none.
[[nodiscard]] std::optional<std::string> findProgramOnPath(std::string_view program, std::string_view searchPath);

// Starts `argv` (argv[0] an absolute path) as described above; the error
// when it could not be executed.
[[nodiscard]] std::optional<PlatformError> startOpener(const std::vector<std::string>& argv);

}  // namespace halvo
