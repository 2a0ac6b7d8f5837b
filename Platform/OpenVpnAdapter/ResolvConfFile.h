#pragma once

// The resolver file (/etc/resolv.conf) pointed at the tunnel's name
// servers while the tunnel runs, for systems without systemd-resolved.
//
// Ours is written in place (never renamed over it: `ip netns exec`
// bind-mounts a namespace's own file there, and a rename would fail or
// land outside it), through O_NOFOLLOW, with a first comment line that
// marks it as ours. The original bytes are kept, in memory and in a 0600
// copy in a private state folder, so that a crash does not lose them: the
// next write or restore puts the copy back while the file still carries
// our marker. A restore puts the original back only while the file holds
// exactly what we wrote; when someone else has changed it since, theirs
// stays. A missing file counts as an empty one.

#include <optional>
#include <string>

#include "Platform/Foundation/PlatformError.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsPlan.h"

namespace halvo {

class ResolvConfFile {
public:
    struct Options {
        std::string path = "/etc/resolv.conf";
        // Made 0700 when missing; must be a folder of ours.
        std::string stateDirectory;
    };

    // The first line of every file we write.
    static constexpr const char* kMarker = "# Written by HalvoVPN for its tunnel;";

    explicit ResolvConfFile(Options options) : options_(std::move(options)) {}

    // Points the file at `dns`; the first call keeps the original.
    [[nodiscard]] std::optional<PlatformError> write(const TunnelDnsPlan& dns, const std::string& deviceName);
    // Gives the original back (see above) and forgets it. Without a write
    // in force it still recovers from a copy left by a crash.
    [[nodiscard]] std::optional<PlatformError> restore();
    [[nodiscard]] bool active() const noexcept { return written_.has_value(); }

    [[nodiscard]] static std::string contents(const TunnelDnsPlan& dns, const std::string& deviceName);

private:
    [[nodiscard]] std::string savedCopyPath() const { return options_.stateDirectory + "/resolv.conf.original"; }
    [[nodiscard]] std::optional<PlatformError> recover();
    [[nodiscard]] std::optional<PlatformError> saveOriginal();

    Options options_;
    std::optional<std::string> original_;
    std::optional<std::string> written_;
};

}  // namespace halvo
