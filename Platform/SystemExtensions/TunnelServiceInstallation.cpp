/*
 * Reads a snapshot of what the tunnel service has installed below a root folder, and checks
 * identifiers before they are used as folder names. inspect() refuses an unusable identifier, then
 * reads the installed Info.json for the two version strings, looks for both unit files and the
 * socket's enable link, and finally loads the accounts. Only the identifier check and an account
 * read error fail the call; a missing or unreadable file leaves its fields at nullopt or false.
 */
#include "Platform/SystemExtensions/TunnelServiceInstallation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/OutsideJson.h"

namespace halvo {

namespace {

namespace ts = tunnelservice;

// Caps the installed Info.json that is read at 1 << 20 = 1,048,576 bytes.
constexpr std::size_t kMaxInfoBytes = 1u << 20;

bool isRegularFile(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow links, so a unit file that is a symbolic link counts as not installed.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool isSafeBundleIdentifier(std::string_view identifier) {
    // Examples: "" and ".hidden" are refused, and so is "a..b". Only names without a leading dot
    // and without "..", at most 255 characters, go on to the character check.
    if (identifier.empty() || identifier.size() > 255 || identifier.front() == '.' ||
        identifier.find("..") != std::string_view::npos)
        return false;
    for (char c : identifier) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<TunnelServiceInstallation> TunnelServiceInstallation::inspect(const std::filesystem::path& root,
                                                                     std::string_view identifier) {
    if (!isSafeBundleIdentifier(identifier))
        return failure(PlatformError{kTunnelServiceInstallationErrorDomain, 1,
                                     "not a bundle identifier: \"" + std::string(identifier) + "\""});
    TunnelServiceInstallation installation;

    // A missing, unreadable or oversized Info.json leaves bytes empty, so both versions stay
    // nullopt.
    auto info = readSmallFile(ts::underRoot(root, ts::installedBundlePath(identifier) / "Info.json"), kMaxInfoBytes);
    if (info.bytes) {
        auto json = parseOutsideJson(*info.bytes);
        // A file that is not a JSON object leaves the versions nullopt. An object that lacks a key
        // gives an empty string instead, so isActive can tell "no copy" from "a copy without a
        // version".
        if (json && json->is_object()) {
            auto text = [&](const char* key) {
                auto it = json->find(key);
                return it != json->end() && it->is_string() ? it->get<std::string>() : std::string();
            };
            installation.bundleVersion_ = text("CFBundleVersion");
            installation.bundleShortVersionString_ = text("CFBundleShortVersionString");
        }
    }

    const auto unitFolder = ts::underRoot(root, ts::kUnitFolder);
    installation.unitsInstalled_ = isRegularFile(unitFolder / ts::kSocketUnit) &&
                                   isRegularFile(unitFolder / ts::kServiceUnit);
    std::error_code ec;
    // Any read_symlink error (nothing there, or not a link) sets ec, and the socket then reads as
    // not enabled.
    const auto link = std::filesystem::read_symlink(ts::underRoot(root, ts::kSocketWantsFolder) / ts::kSocketUnit, ec);
    // Compares the link's text as written with the machine-absolute unit path, not a path resolved
    // under root, so a scratch tree passes when its link names /etc/systemd/system/<socket unit>.
    // Without both units the link does not count.
    installation.socketEnabled_ = !ec && installation.unitsInstalled_ &&
                                  link == std::filesystem::path(ts::kUnitFolder) / ts::kSocketUnit;

    auto accounts = SystemAccounts::read(root);
    // The error code is 2 here and 1 for a refused identifier, so callers can tell the two
    // failures apart.
    if (!accounts)
        return failure(PlatformError{kTunnelServiceInstallationErrorDomain, 2, accounts.error().description});
    installation.accounts_ = std::move(*accounts);
    return installation;
}

}  // namespace halvo
