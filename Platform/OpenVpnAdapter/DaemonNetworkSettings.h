#pragma once

// Turns what the openvpn daemon tells its up command into the tunnel's
// network settings.
//
// The daemon runs with --ifconfig-noexec --route-noexec, so it applies
// nothing itself; its up command gets the addresses, routes, MTU and DNS
// options as variables. One thing is missing there: redirect-gateway.
// It is read from the daemon's own output, where the pushed options appear
// as "PUSH: Received control message: 'PUSH_REPLY,...'" before the daemon
// opens the device and runs the up command.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NetworkExtension/TunnelNetworkSettings.h"
#include "Platform/OpenVpnAdapter/ProfilePolicy.h"

namespace halvo {

// Collects the options of the latest push reply (several messages when the
// server continues one with "push-continuation 2") from the daemon's output.
class PushReplyCollector {
public:
    // One line of the daemon's output; lines that are not push replies are
    // ignored (and not kept).
    void addOutputLine(std::string_view line);
    [[nodiscard]] const std::vector<std::string>& options() const noexcept { return options_; }

private:
    std::vector<std::string> options_;
    bool complete_ = true;
};

// The pushed options the daemon acts on after the profile's pull-filter
// rules (first match; "reject" counts as dropped) and route-nopull (routes,
// redirect-gateway and DNS options dropped).
[[nodiscard]] std::vector<std::string> effectivePushedOptions(const std::vector<std::string>& pushed,
                                                             const AcceptedProfile& profile);

// The settings for the up command's variables: addresses and masks,
// routes (route_network_N ..., route_ipv6_network_N ...), the default
// routes of redirect-gateway (the profile's or the last pushed one) with a
// host route to the server excluded, DNS servers and search domains
// (dhcp-option DNS/DNS6/DOMAIN/DOMAIN-SEARCH and the dns_* variables), and
// the MTU. `pushed` are the effective pushed options.
[[nodiscard]] PacketTunnelNetworkSettings networkSettingsFromUpVariables(
    const std::map<std::string, std::string>& variables, const AcceptedProfile& profile,
    const std::vector<std::string>& pushed);

}  // namespace halvo
