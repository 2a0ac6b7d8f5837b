#pragma once

// What of the tunnel system service is installed under a root folder ("/" on
// a machine, a scratch tree in tests), read from the files the installer
// (halvo-tunnel-install) writes:
//  - the installed copy of the extension bundle and its version
//    (kInstallFolder/<identifier>.systemextension/Info.json);
//  - the two units in kUnitFolder and the socket's enable link;
//  - the group halvovpn and who belongs to it (etc/group, etc/passwd).
// A snapshot: nothing is watched. Any thread; reads files, so not on a loop
// that must stay responsive on a slow disk.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Runtime/Result.h"
#include "Platform/SystemExtensions/SystemAccounts.h"
#include "Platform/SystemExtensions/TunnelServiceNames.h"

namespace halvo {

inline constexpr const char* kTunnelServiceInstallationErrorDomain = "HalvoTunnelServiceInstallation";

class TunnelServiceInstallation {
public:
    // Fails only when the identifier cannot name a bundle folder or an
    // account file exists but cannot be read; everything missing reads as
    // "not installed".
    [[nodiscard]] static Result<TunnelServiceInstallation> inspect(const std::filesystem::path& root,
                                                                 std::string_view identifier);

    // The installed copy's "CFBundleVersion" and "CFBundleShortVersionString"
    // (empty when its Info.json lacks them); nullopt when no copy is
    // installed or its Info.json cannot be read as an object.
    [[nodiscard]] const std::optional<std::string>& bundleVersion() const { return bundleVersion_; }
    [[nodiscard]] const std::optional<std::string>& bundleShortVersionString() const {
        return bundleShortVersionString_;
    }
    // Both unit files are in the unit folder.
    [[nodiscard]] bool unitsInstalled() const { return unitsInstalled_; }
    // The socket's link in sockets.target.wants points at its unit.
    [[nodiscard]] bool socketEnabled() const { return socketEnabled_; }
    [[nodiscard]] bool groupExists() const { return accounts_.group(tunnelservice::kGroup).has_value(); }
    // `uid` is a member of halvovpn, as its primary group or listed in it.
    [[nodiscard]] bool isGroupMember(uid_t uid) const { return accounts_.isMember(uid, tunnelservice::kGroup); }

    // Installed, enabled and at this version: what "the extension is active"
    // means on Linux.
    [[nodiscard]] bool isActive(std::string_view version, std::string_view shortVersion) const {
        return unitsInstalled_ && socketEnabled_ && groupExists() && bundleVersion_ == version &&
               bundleShortVersionString_ == shortVersion;
    }

private:
    std::optional<std::string> bundleVersion_;
    std::optional<std::string> bundleShortVersionString_;
    bool unitsInstalled_ = false;
    bool socketEnabled_ = false;
    SystemAccounts accounts_;
};

// A bundle identifier that can name a folder: 1 to 255 characters of
// [A-Za-z0-9.-_], not starting with '.' and without "..".
[[nodiscard]] bool isSafeBundleIdentifier(std::string_view identifier);

}  // namespace halvo
