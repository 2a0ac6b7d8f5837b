#pragma once

// The tunnel's name servers as systemd-resolved's per-link settings, set
// with the resolvectl program (an argument vector, never a shell; every
// text was checked when the settings were planned):
//   resolvectl dns <ifindex> <server>...
//   resolvectl domain <ifindex> <search domain>... <~match domain>... | ~.
//   resolvectl default-route <ifindex> true|false
// "~." routes every name to the link, so no lookup leaves beside the
// tunnel; the link then also takes resolved's default route. Teardown:
//   resolvectl revert <ifindex>
// Each run is limited to `timeout`; the caller's thread waits for it.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/PlatformError.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsPlan.h"

namespace halvo {

class ResolvedLinkDns {
public:
    struct Options {
        // Its existence tells that systemd-resolved runs.
        std::string varlinkSocketPath = "/run/systemd/resolve/io.systemd.Resolve";
        std::string resolvectlProgram = "/usr/bin/resolvectl";
        std::chrono::milliseconds timeout{5'000};
        // The network namespace resolved serves. Its links are only ours
        // when the calling thread is in it too: from another namespace
        // (`ip netns exec`) the same index names some other link there.
        std::string networkNamespacePath = "/proc/1/ns/net";
    };

    explicit ResolvedLinkDns(Options options) : options_(std::move(options)) {}

    // systemd-resolved runs, resolvectl can be run, and the calling thread
    // is in resolved's network namespace.
    [[nodiscard]] bool available() const;
    [[nodiscard]] std::optional<PlatformError> apply(int interfaceIndex, const TunnelDnsPlan& dns) const;
    [[nodiscard]] std::optional<PlatformError> revert(int interfaceIndex) const;

    // The argument lists (after the program name) apply() runs, in order.
    [[nodiscard]] static std::vector<std::vector<std::string>> applyCommands(int interfaceIndex, const TunnelDnsPlan& dns);

private:
    [[nodiscard]] std::optional<PlatformError> run(const std::vector<std::string>& arguments) const;
    Options options_;
};

}  // namespace halvo
