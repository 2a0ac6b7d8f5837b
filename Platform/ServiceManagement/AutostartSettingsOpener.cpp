/*
 * Picks and launches a program that shows the desktop's startup-applications settings.
 * autostartSettingsCommands turns the $XDG_CURRENT_DESKTOP list into candidate argument vectors
 * from a fixed table, and always ends with xdg-open on the autostart folder. findProgramOnPath
 * resolves a bare name to an absolute executable using only the absolute folders of the search
 * path. startOpener spawns the resolved vector without a shell and leaves a detached thread to
 * reap the child. Callers must resolve the name first, because startOpener refuses a relative
 * argv[0].
 */
#include "Platform/ServiceManagement/AutostartSettingsOpener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <thread>

#include "Platform/ServiceManagement/AppService.h"

// The process environment, passed unchanged to the spawned opener.
extern char** environ;

namespace halvo {

namespace {

// One table row: a desktop name and the commands to try for it, in order. Each command's first
// element is a bare program name.
struct DesktopSettings {
    const char* desktop;  // as named in $XDG_CURRENT_DESKTOP
    std::vector<std::vector<std::string>> commands;
};

// Built once, on the first call, as a function-local static. Names are matched case-insensitively
// against each $XDG_CURRENT_DESKTOP element.
const std::vector<DesktopSettings>& knownDesktops() {
    static const std::vector<DesktopSettings> desktops = {
        {"GNOME", {{"gnome-session-properties"}, {"gnome-tweaks"}}},
        {"Unity", {{"gnome-session-properties"}, {"gnome-tweaks"}}},
        {"Budgie", {{"gnome-session-properties"}, {"gnome-tweaks"}}},
        {"KDE",
         {{"systemsettings", "kcm_autostart"},
          {"systemsettings5", "kcm_autostart"},
          {"kcmshell6", "kcm_autostart"},
          {"kcmshell5", "kcm_autostart"}}},
        {"XFCE", {{"xfce4-session-settings"}}},
        {"MATE", {{"mate-session-properties"}}},
        {"X-Cinnamon", {{"cinnamon-session-properties"}}},
        {"LXQt", {{"lxqt-config-session"}}},
    };
    return desktops;
}

PlatformError error(int code, std::string description) {
    return PlatformError{kServiceManagementErrorDomain, code, std::move(description)};
}

}  // namespace

// Walks the colon-separated names in order and appends each matching row's commands, skipping any
// command already present. For example, "Unity:GNOME" yields gnome-session-properties and
// gnome-tweaks once each, then xdg-open. Unknown names such as "ubuntu" add nothing.
std::vector<std::vector<std::string>> autostartSettingsCommands(std::string_view desktops,
                                                                const std::filesystem::path& autostartFolder) {
    std::vector<std::vector<std::string>> commands;
    while (!desktops.empty()) {
        const std::size_t colon = desktops.find(':');
        const std::string name(desktops.substr(0, colon));
        // With no colon left, the rest of the list was the last name. An empty element from "::"
        // matches no row.
        desktops = colon == std::string_view::npos ? std::string_view{} : desktops.substr(colon + 1);
        for (const auto& known : knownDesktops()) {
            if (::strcasecmp(known.desktop, name.c_str()) != 0) continue;
            for (const auto& command : known.commands)
                if (std::find(commands.begin(), commands.end(), command) == commands.end()) commands.push_back(command);
        }
    }
    // xdg-open always comes last, even when the folder path is empty; the caller decides whether
    // to try it.
    commands.push_back({"xdg-open", autostartFolder.string()});
    return commands;
}

std::optional<std::string> findProgramOnPath(std::string_view program, std::string_view searchPath) {
    // A program containing '/' is refused, so only names looked up in the search path can come
    // back.
    if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
    while (true) {
        const std::size_t colon = searchPath.find(':');
        const std::string_view folder = searchPath.substr(0, colon);
        // Empty and relative entries are skipped, so ".:bin:" finds nothing.
        if (!folder.empty() && folder.front() == '/') {
            std::string candidate(folder);
            // A trailing slash is not doubled: "/bin/" plus "sh" gives "/bin/sh".
            if (candidate.back() != '/') candidate += '/';
            candidate += program;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        // After the last entry has been checked there is nothing left. Otherwise the entry and its
        // colon are dropped and the loop continues.
        if (colon == std::string_view::npos) return std::nullopt;
        searchPath.remove_prefix(colon + 1);
    }
}

std::optional<PlatformError> startOpener(const std::vector<std::string>& argv) {
    // argv[0] must be absolute, because posix_spawn (unlike posix_spawnp) does no PATH search.
    if (argv.empty() || argv.front().empty() || argv.front().front() != '/')
        return error(kServiceManagementNoOpener, "The opener is not an absolute program path.");
    std::vector<char*> arguments;
    // posix_spawn takes a char* array; the strings stay owned by argv, which outlives the call.
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output may be a console protocol of ours: the opener gets none.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Descriptors above standard error are closed in the child, so it inherits none of ours;
    // standard error stays shared.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec; ours (SIGPIPE) are not the opener's business.
    sigaddset(&defaults, SIGPIPE);
    // An empty mask: the child starts with no signals blocked, whatever the calling thread blocks.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Its own session: a settings window outlives a terminal we were started from.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // posix_spawn returns its error number rather than setting errno, which is why strerror takes
    // spawned.
    const int spawned = ::posix_spawn(&pid, arguments[0], &actions, &attributes, arguments.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return error(kServiceManagementNoOpener, "Could not start " + argv.front() + ": " + std::strerror(spawned));
    // A settings window may stay open for hours; a waiter of its own reaps it
    // whenever it ends, so no zombie is left behind.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::nullopt;
}

}  // namespace halvo
