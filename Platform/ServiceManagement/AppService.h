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
};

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
    // running executable, with no arguments.
    [[nodiscard]] static LoginItemConfiguration forCurrentProcess();
};

// The application's login item as a real XDG autostart entry.
//
// The state is read from the entry each time: present without
// `Hidden=true` and without `X-GNOME-Autostart-enabled=false` is enabled;
// present with either is "requires approval" (the user switched it off in
// the session's settings, and only they switch it on again). Main thread.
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

    // Writes the autostart entry (folder 0700, file 0600, atomically). An
    // entry the user switched off is left as it is. nullopt on success.
    [[nodiscard]] std::optional<PlatformError> registerService();
    // Removes the entry; a missing entry is no error. nullopt on success.
    [[nodiscard]] std::optional<PlatformError> unregisterService();

    // There is no settings page to open on a bare session: the request is
    // only counted and reported to the handler, if any.
    void openSystemSettingsLoginItems();
    [[nodiscard]] std::size_t settingsOpenRequests() const { return settingsOpenRequests_; }
    void setSettingsOpenHandler(std::function<void()> handler) { settingsOpenHandler_ = std::move(handler); }

    // The entry file's full text for the configuration; nullopt when the
    // command cannot be written.
    [[nodiscard]] std::optional<std::string> entryText() const;

private:
    LoginItemConfiguration configuration_;
    std::size_t settingsOpenRequests_ = 0;
    std::function<void()> settingsOpenHandler_;
};

}  // namespace halvo
