#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/PlatformError.h"

namespace halvo {

// The state of the application's login item.
enum class AppServiceStatus {
    notRegistered,     // no autostart entry
    enabled,           // our entry is present and starts the application
    requiresApproval,  // our entry is present but the user switched it off
    notFound,          // the application or the autostart folder cannot be found
};
[[nodiscard]] const char* toString(AppServiceStatus status);

inline constexpr const char* kServiceManagementErrorDomain = "HalvoServiceManagement";
enum ServiceManagementErrorCode : int {
    kServiceManagementWriteFailed = 1,     // the entry could not be written or removed
    kServiceManagementInvalidCommand = 2,  // the command cannot be written as an Exec line
    kServiceManagementNotFound = 3,        // no autostart folder, or the program is missing
    kServiceManagementNoOpener = 4,        // no program could open the startup-applications settings
    kServiceManagementUnreadable = 5,      // an entry is there but cannot be read, and is kept
};

// What the autostart folder holds under the entry's name.
enum class LoginItemEntry {
    missing,     // no file
    unreadable,  // a file that cannot be read (never overwritten: its bytes are kept)
    stale,       // an entry that does not start this executable with our arguments
    on,          // our entry, switched on
    off,         // our entry, switched off by the user (Hidden=true, X-GNOME-Autostart-enabled=false)
};

// The argument the autostart entry starts the application with.
inline constexpr const char* kLoginStartArgument = "--login-start";

// Where and what the login item is.
struct LoginItemConfiguration {
    // The XDG autostart folder; nullopt when no configuration folder is known.
    std::optional<std::filesystem::path> autostartDirectory;
    // The entry's file name inside it.
    std::string fileName = "HalvoVPN.desktop";
    // The entry's display name.
    std::string name = "HalvoVPN";
    // The command the session runs at login: an absolute program path first.
    std::vector<std::string> command;

    // $XDG_CONFIG_HOME/autostart (else $HOME/.config/autostart) and the
    // running executable with kLoginStartArgument.
    [[nodiscard]] static LoginItemConfiguration forCurrentProcess();
};

// The application's login item as a real XDG autostart entry.
//
// The state is read from the entry each time. Only an entry whose Exec
// starts this executable with the configured arguments is ours; one for
// another location (an older install, a moved application) is stale and
// counts as not registered. Ours without `Hidden=true` and without
// `X-GNOME-Autostart-enabled=false` is enabled; with either it is "requires
// approval": the user switched it off in the session's settings. Main thread.
class AppService {
public:
    explicit AppService(LoginItemConfiguration configuration);

    // The login item of the running application.
    static AppService& mainApp();
    // Replaces mainApp() (tests); nullopt restores the default configuration.
    static void setMainAppForTesting(std::optional<LoginItemConfiguration> configuration);

    [[nodiscard]] const LoginItemConfiguration& configuration() const { return configuration_; }
    [[nodiscard]] std::optional<std::filesystem::path> entryPath() const;

    [[nodiscard]] AppServiceStatus status() const;
    // What the folder holds under the entry's name (missing without a folder).
    [[nodiscard]] LoginItemEntry entry() const;

    // Writes our autostart entry (folder 0700, file 0600, atomically),
    // switched on: a stale entry is rewritten for this executable and one the
    // user switched off is switched on again (asking is the user's approval
    // on this platform). An entry that cannot be read is first moved aside
    // ("<name>.damaged-<time>", which the session ignores). nullopt on success.
    [[nodiscard]] std::optional<PlatformError> registerService();
    // Removes the entry; a missing entry is no error. nullopt on success.
    [[nodiscard]] std::optional<PlatformError> unregisterService();

    // Opens the desktop's startup-applications settings, else the autostart
    // folder (created first) through xdg-open, as a child found on
    // $PATH for $XDG_CURRENT_DESKTOP (AutostartSettingsOpener.h); nothing
    // is awaited. The error when no opener could be started.
    [[nodiscard]] std::optional<PlatformError> openSystemSettingsLoginItems();

    // The entry file's full text for the configuration; nullopt when the
    // command cannot be written.
    [[nodiscard]] std::optional<std::string> entryText() const;

private:
    LoginItemConfiguration configuration_;
};

}  // namespace halvo
