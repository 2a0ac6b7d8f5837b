/*
 * Keeps the application's login item as an XDG autostart desktop entry file, and reports its state
 * by reading that file on every call. entryPath() joins the configured autostart folder and file
 * name. entry() reads and parses the file through the DesktopEntry helpers and classifies it;
 * status() maps that onto AppServiceStatus after checking that the configured program is an
 * executable file. registerService() builds the text with entryText() and writes it, first moving
 * an unreadable file aside, and unregisterService() unlinks it. A process-wide instance is created
 * lazily under a mutex, and showing the settings is handed to AutostartSettingsOpener.
 */
#include "Platform/ServiceManagement/AppService.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/ConfigDirectory.h"
#include "Platform/Foundation/Utf8.h"
#include "Platform/ServiceManagement/AutostartSettingsOpener.h"
#include "Platform/ServiceManagement/DesktopEntry.h"

namespace halvo {

namespace {

// Upper bound on the bytes read from an entry. A larger file fails to read, and entry() then
// reports it as unreadable instead of parsing it; the tests use a 100 KiB file for this.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// Builds an error in this module's domain, so callers can tell these failures apart by
// kServiceManagementErrorDomain and the code.
PlatformError makeError(int code, std::string description) {
    return PlatformError{kServiceManagementErrorDomain, code, std::move(description)};
}

// True only for an absolute path naming a regular file that this process may execute. A bare
// program name fails the leading '/' test before stat is called, so the working directory never
// decides the answer.
bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Whether `exec` (an Exec line's arguments) runs `command`: the same
// program, by path or as the same file, and the same arguments.
bool startsCommand(const std::vector<std::string>& exec, const std::vector<std::string>& command) {
    // Both vectors must have the same size and be non-empty before the arguments are compared, and
    // that comparison skips element 0 of each. Example: Exec [/link, --minimized, $HOME] against
    // [/real/prog, --minimized, $HOME] passes the argument check and fails plain string equality;
    // it then matches only if both paths name the same file.
    if (exec.size() != command.size() || exec.empty()) return false;
    if (!std::equal(exec.begin() + 1, exec.end(), command.begin() + 1)) return false;
    if (exec.front() == command.front()) return true;
    // A relative program in Exec is never matched by file identity, because equivalent() would
    // resolve it against the working directory.
    if (exec.front().empty() || exec.front().front() != '/') return false;
    std::error_code ec;
    // equivalent() reports through ec when a path is missing or cannot be checked, and that counts
    // as no match.
    return std::filesystem::equivalent(exec.front(), command.front(), ec) && !ec;
}

// Accepts only a single path component, so entryPath() cannot point outside the autostart folder.
// For example, "../escape.desktop" is refused because it holds '/'.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Shared by mainApp() and setMainAppForTesting(); mainService is read or replaced only while this
// mutex is held.
std::mutex mainMutex;
std::unique_ptr<AppService> mainService;  // GUARDED_BY(mainMutex)

}  // namespace

// The return after the switch covers a value outside the enumerators, which is reported as
// notFound.
const char* toString(AppServiceStatus status) {
    switch (status) {
        case AppServiceStatus::notRegistered: return "notRegistered";
        case AppServiceStatus::enabled: return "enabled";
        case AppServiceStatus::requiresApproval: return "requiresApproval";
        case AppServiceStatus::notFound: return "notFound";
    }
    return "notFound";
}

// Leaves autostartDirectory empty when userConfigDirectory() yields nothing, and leaves command
// empty when /proc/self/exe cannot be read. Either way status() then reports notFound.
LoginItemConfiguration LoginItemConfiguration::forCurrentProcess() {
    LoginItemConfiguration configuration;
    if (auto config = userConfigDirectory()) configuration.autostartDirectory = *config / "autostart";
    std::error_code ec;
    // /proc/self/exe is a link to the running executable, so the entry names the binary's real
    // path rather than whatever argv[0] was.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) configuration.command = {exe.string(), kLoginStartArgument};
    return configuration;
}

AppService::AppService(LoginItemConfiguration configuration) : configuration_(std::move(configuration)) {}

AppService& AppService::mainApp() {
    std::lock_guard lock(mainMutex);
    // Built on the first call with the current process's configuration; later calls return the
    // same object. The lock keeps two threads from both building one.
    if (!mainService) mainService = std::make_unique<AppService>(LoginItemConfiguration::forCurrentProcess());
    return *mainService;
}

void AppService::setMainAppForTesting(std::optional<LoginItemConfiguration> configuration) {
    std::lock_guard lock(mainMutex);
    // Callers may still hold a reference to the previous instance.
    static std::vector<std::unique_ptr<AppService>> retired;
    // The replaced instance is moved into a static list that lives until the process ends, never
    // destroyed, so a reference taken earlier from mainApp() stays valid.
    if (mainService) retired.push_back(std::move(mainService));
    mainService = std::make_unique<AppService>(configuration ? std::move(*configuration)
                                                             : LoginItemConfiguration::forCurrentProcess());
}

std::optional<std::filesystem::path> AppService::entryPath() const {
    // nullopt when there is no autostart folder or the file name is not a single plain component.
    // entry() then reads as missing, and status() as notFound.
    if (!configuration_.autostartDirectory || !isPlainFileName(configuration_.fileName)) return std::nullopt;
    return *configuration_.autostartDirectory / configuration_.fileName;
}

// A missing path or missing file gives missing. Any other read failure, including a file over
// kMaxEntryBytes, gives unreadable. A parse failure, a missing Exec, or an Exec that breaks the
// quoting rules or starts another command gives stale. Only after all these checks do the two
// flags decide between off and on.
LoginItemEntry AppService::entry() const {
    const auto path = entryPath();
    if (!path) return LoginItemEntry::missing;
    auto read = readSmallFile(*path, kMaxEntryBytes);
    if (!read.bytes) return read.error == std::errc::no_such_file_or_directory ? LoginItemEntry::missing
                                                                               : LoginItemEntry::unreadable;
    // A file the session would not take as an entry starts nothing of ours.
    auto keys = parseDesktopEntry(*read.bytes);
    if (!keys) return LoginItemEntry::stale;
    auto exec = keys->find("Exec");
    if (exec == keys->end()) return LoginItemEntry::stale;
    // parseDesktopEntry has already undone the string escapes; this step undoes the Exec quoting,
    // so a program path with spaces or '$' compares as plain strings.
    auto argv = parseExecCommandLine(exec->second);
    if (!argv || !startsCommand(*argv, configuration_.command)) return LoginItemEntry::stale;
    // A key that is absent, or that holds anything other than true, false, 1 or 0, yields nullopt.
    // That matches neither test below, so it leaves the entry on.
    auto flag = [&](const char* key) -> std::optional<bool> {
        auto it = keys->find(key);
        return it == keys->end() ? std::nullopt : desktopEntryBoolean(it->second);
    };
    // Either flag alone switches the entry off. Hidden=false and X-GNOME-Autostart-enabled=true
    // change nothing.
    if (flag("Hidden") == true || flag("X-GNOME-Autostart-enabled") == false) return LoginItemEntry::off;
    return LoginItemEntry::on;
}

AppServiceStatus AppService::status() const {
    const auto path = entryPath();
    // notFound is decided before the file is read. With no path, an empty command, or a program
    // that is not an absolute executable file, even a matching entry does not make the item
    // enabled.
    if (!path || configuration_.command.empty() || !isExecutableFile(configuration_.command.front()))
        return AppServiceStatus::notFound;
    switch (entry()) {
        case LoginItemEntry::on: return AppServiceStatus::enabled;
        // An entry the user switched off maps to requiresApproval; registerService() rewrites it
        // switched on.
        case LoginItemEntry::off: return AppServiceStatus::requiresApproval;
        // Missing, unreadable and stale entries all count as not registered.
        case LoginItemEntry::missing:
        case LoginItemEntry::unreadable:
        case LoginItemEntry::stale: break;
    }
    return AppServiceStatus::notRegistered;
}

std::optional<std::string> AppService::entryText() const {
    auto exec = formatExecCommandLine(configuration_.command);
    // Refuses a name that is not UTF-8 or that holds a NUL byte, and any command that
    // formatExecCommandLine rejects.
    if (!exec || !isValidUtf8(configuration_.name) || configuration_.name.find('\0') != std::string::npos)
        return std::nullopt;
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.0\n";
    // Escaping turns a newline in the name into \n, so a name cannot start a new key line.
    text += "Name=" + escapeDesktopEntryValue(configuration_.name) + "\n";
    // The Exec value is encoded twice, in order: first the Exec quoting, then the string escapes.
    // entry() undoes them in reverse, with parseDesktopEntry and then parseExecCommandLine.
    text += "Exec=" + escapeDesktopEntryValue(*exec) + "\n";
    text += "Terminal=false\n";
    // An explicit true, which entry() treats the same as the key being absent.
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

std::optional<PlatformError> AppService::registerService() {
    // Steps run in a fixed order: check the program and folder through status(), build the text,
    // create the folder, move an unreadable file aside, then write the entry. The first failing
    // step returns its error.
    if (status() == AppServiceStatus::notFound)
        return makeError(kServiceManagementNotFound, "The application or the autostart folder was not found.");
    auto text = entryText();
    if (!text) return makeError(kServiceManagementInvalidCommand, "The command cannot be written as an autostart entry.");
    // entryPath() has a value here, because status() returns notFound whenever it has none.
    const auto path = *entryPath();
    // The folder and any missing parents are created with mode 0700; the registration test checks
    // both config and config/autostart.
    if (auto error = createDirectories(path.parent_path(), 0700))
        return makeError(kServiceManagementWriteFailed, "Could not create the autostart folder: " + error.message());
    // An unreadable file is moved aside rather than overwritten, so its bytes are kept. Missing
    // and stale entries are simply replaced.
    if (entry() == LoginItemEntry::unreadable) {
        auto folder = openOwnFolder(path.parent_path(), /*create=*/false);
        if (!folder)
            return makeError(kServiceManagementUnreadable, "Could not open the autostart folder: " + folder.error().message());
        if (auto kept = moveDamagedFileAside(folder->get(), path.filename().string()); !kept)
            return makeError(kServiceManagementUnreadable,
                             "The autostart entry cannot be read and could not be kept: " + kept.error().message());
    }
    // The entry file gets mode 0600.
    if (auto error = writeFileAtomically(path, *text, 0600))
        return makeError(kServiceManagementWriteFailed, "Could not write the autostart entry: " + error.message());
    return std::nullopt;
}

std::optional<PlatformError> AppService::unregisterService() {
    // Removes whatever file is at the path, whether ours, stale or damaged.
    const auto path = entryPath();
    if (!path) return makeError(kServiceManagementNotFound, "The autostart folder was not found.");
    // ENOENT counts as success, so unregistering twice is no error. errno is read right after
    // unlink fails, before another call can change it.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
        return makeError(kServiceManagementWriteFailed,
                         "Could not remove the autostart entry: " + std::error_code(errno, std::system_category()).message());
    return std::nullopt;
}

std::optional<PlatformError> AppService::openSystemSettingsLoginItems() {
    // Tries each command from autostartSettingsCommands in order and returns at the first one that
    // starts. A command whose program is not on the search path is skipped. When none starts, the
    // last start or folder error is returned.
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    const char* searchPath = std::getenv("PATH");
    // Without PATH, the search path exec itself would use.
    const std::string path = searchPath ? searchPath : "/usr/local/bin:/usr/bin:/bin";
    const auto folder = configuration_.autostartDirectory;
    std::optional<PlatformError> last;
    // An unset XDG_CURRENT_DESKTOP yields no desktop commands, so only xdg-open is left.
    for (auto command : autostartSettingsCommands(desktops ? desktops : "", folder.value_or(""))) {
        const bool opensFolder = command.front() == "xdg-open";
        // Without an autostart folder, the xdg-open command would carry an empty path, so it is
        // not tried.
        if (opensFolder && !folder) continue;
        auto program = findProgramOnPath(command.front(), path);
        if (!program) continue;
        // A folder has to exist for a file manager to show it.
        if (opensFolder) {
            if (auto error = createDirectories(*folder, 0700)) {
                last = makeError(kServiceManagementWriteFailed, "Could not create the autostart folder: " + error.message());
                continue;
            }
        }
        // The bare name is replaced by the absolute path that was found, because startOpener
        // refuses anything else.
        command.front() = *program;
        last = startOpener(command);
        if (!last) return std::nullopt;
    }
    // A failure to start a program or to create the folder takes precedence over the generic
    // no-opener error.
    if (last) return last;
    return makeError(kServiceManagementNoOpener, "No program to open the startup applications settings was found.");
}

}  // namespace halvo
