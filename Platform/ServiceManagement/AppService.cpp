#include "Platform/ServiceManagement/AppService.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/ConfigDirectory.h"
#include "Platform/Foundation/Utf8.h"
#include "Platform/ServiceManagement/DesktopEntry.h"

namespace halvo {

namespace {

constexpr std::size_t kMaxEntryBytes = 64 * 1024;

PlatformError makeError(int code, std::string description) {
    return PlatformError{kServiceManagementErrorDomain, code, std::move(description)};
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::mutex mainMutex;
std::unique_ptr<AppService> mainService;  // GUARDED_BY(mainMutex)

}  // namespace

const char* toString(AppServiceStatus status) {
    switch (status) {
        case AppServiceStatus::notRegistered: return "notRegistered";
        case AppServiceStatus::enabled: return "enabled";
        case AppServiceStatus::requiresApproval: return "requiresApproval";
        case AppServiceStatus::notFound: return "notFound";
    }
    return "notFound";
}

LoginItemConfiguration LoginItemConfiguration::forCurrentProcess() {
    LoginItemConfiguration configuration;
    if (auto config = userConfigDirectory()) configuration.autostartDirectory = *config / "autostart";
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) configuration.command = {exe.string()};
    return configuration;
}

AppService::AppService(LoginItemConfiguration configuration) : configuration_(std::move(configuration)) {}

AppService& AppService::mainApp() {
    std::lock_guard lock(mainMutex);
    if (!mainService) mainService = std::make_unique<AppService>(LoginItemConfiguration::forCurrentProcess());
    return *mainService;
}

void AppService::setMainAppForTesting(std::optional<LoginItemConfiguration> configuration) {
    std::lock_guard lock(mainMutex);
    // Callers may still hold a reference to the previous instance.
    static std::vector<std::unique_ptr<AppService>> retired;
    if (mainService) retired.push_back(std::move(mainService));
    mainService = std::make_unique<AppService>(configuration ? std::move(*configuration)
                                                             : LoginItemConfiguration::forCurrentProcess());
}

std::optional<std::filesystem::path> AppService::entryPath() const {
    if (!configuration_.autostartDirectory || !isPlainFileName(configuration_.fileName)) return std::nullopt;
    return *configuration_.autostartDirectory / configuration_.fileName;
}

AppServiceStatus AppService::status() const {
    const auto path = entryPath();
    if (!path || configuration_.command.empty() || !isExecutableFile(configuration_.command.front()))
        return AppServiceStatus::notFound;
    auto read = readSmallFile(*path, kMaxEntryBytes);
    if (!read.bytes) return AppServiceStatus::notRegistered;
    // A file the session would not take as an entry starts nothing.
    auto keys = parseDesktopEntry(*read.bytes);
    if (!keys) return AppServiceStatus::notRegistered;
    auto flag = [&](const char* key) -> std::optional<bool> {
        auto it = keys->find(key);
        return it == keys->end() ? std::nullopt : desktopEntryBoolean(it->second);
    };
    if (flag("Hidden") == true || flag("X-GNOME-Autostart-enabled") == false)
        return AppServiceStatus::requiresApproval;
    return AppServiceStatus::enabled;
}

std::optional<std::string> AppService::entryText() const {
    auto exec = formatExecCommandLine(configuration_.command);
    if (!exec || !isValidUtf8(configuration_.name) || configuration_.name.find('\0') != std::string::npos)
        return std::nullopt;
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.5\n";
    text += "Name=" + escapeDesktopEntryValue(configuration_.name) + "\n";
    text += "Exec=" + escapeDesktopEntryValue(*exec) + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

std::optional<PlatformError> AppService::registerService() {
    switch (status()) {
        case AppServiceStatus::notFound:
            return makeError(kServiceManagementNotFound, "The application or the autostart folder was not found.");
        case AppServiceStatus::requiresApproval:
            // Switching it back on is the user's decision, made in the session's settings.
            return std::nullopt;
        case AppServiceStatus::enabled:
        case AppServiceStatus::notRegistered:
            break;
    }
    auto text = entryText();
    if (!text) return makeError(kServiceManagementInvalidCommand, "The command cannot be written as an autostart entry.");
    const auto path = *entryPath();
    if (auto error = createDirectories(path.parent_path(), 0700))
        return makeError(kServiceManagementWriteFailed, "Could not create the autostart folder: " + error.message());
    if (auto error = writeFileAtomically(path, *text, 0600))
        return makeError(kServiceManagementWriteFailed, "Could not write the autostart entry: " + error.message());
    return std::nullopt;
}

std::optional<PlatformError> AppService::unregisterService() {
    const auto path = entryPath();
    if (!path) return makeError(kServiceManagementNotFound, "The autostart folder was not found.");
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
        return makeError(kServiceManagementWriteFailed,
                         "Could not remove the autostart entry: " + std::error_code(errno, std::system_category()).message());
    return std::nullopt;
}

void AppService::openSystemSettingsLoginItems() {
    ++settingsOpenRequests_;
    if (settingsOpenHandler_) settingsOpenHandler_();
}

}  // namespace halvo
