#pragma once

// Turns a session's network settings and its tunnel device into the list
// of changes to make, checking every field first, so that a request that
// cannot be applied as a whole changes nothing.
//
//  - addresses: each address with its subnet's length (IPv4 masks must be
//    contiguous, one mask or length per address);
//  - tunnelRoutes: the included routes on the device (a gateway on a tun
//    device means nothing and is ignored); a default route becomes its two
//    halves (0.0.0.0/1 + 128.0.0.0/1, ::/1 + 8000::/1), which win over the
//    system's own default route without touching it and go with the
//    device; then a host route for every DNS server that no excluded route
//    covers, so that name lookups take the tunnel;
//  - excludedRoutes: destinations kept on the path they take now;
//  - blockedRoutes: for each blocked address family the tunnel does not
//    carry, its two default halves as unreachable routes: they win over
//    the system's default route, so that family's traffic fails at once
//    instead of leaving beside the tunnel (the more specific excluded
//    routes and the local networks still work);
//  - dns: the servers and domains for the resolver, all checked texts.
// Destinations with host bits set are cut to their network.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NetworkExtension/TunnelNetworkSettings.h"
#include "Platform/NetworkExtension/TunnelDevice.h"
#include "Platform/Runtime/Result.h"

namespace halvo {

struct IpPrefix {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
    int length = 0;

    [[nodiscard]] static std::optional<IpPrefix> parse(std::string_view address, int length);
    [[nodiscard]] std::size_t addressSize() const noexcept { return ipv6 ? 16 : 4; }
    [[nodiscard]] int maximumLength() const noexcept { return ipv6 ? 128 : 32; }
    // The address alone ("10.8.0.2") and with its length ("10.8.0.0/24").
    [[nodiscard]] std::string addressText() const;
    [[nodiscard]] std::string text() const;
    // The same prefix with the bits after `length` cleared.
    [[nodiscard]] IpPrefix network() const;
    // Whether `other`'s address lies inside this prefix.
    [[nodiscard]] bool covers(const IpPrefix& other) const;

    friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

struct TunnelDnsPlan {
    std::vector<std::string> servers;        // numeric texts as inet_ntop writes them
    std::vector<std::string> searchDomains;
    // Names these servers answer; empty: every name.
    std::vector<std::string> matchDomains;
    friend bool operator==(const TunnelDnsPlan&, const TunnelDnsPlan&) = default;
};

struct TunnelSettingsPlan {
    TunnelDevice device;
    std::optional<std::uint32_t> mtu;  // none: leave the device's MTU
    std::vector<IpPrefix> addresses;
    std::vector<IpPrefix> tunnelRoutes;
    std::vector<IpPrefix> excludedRoutes;
    std::vector<IpPrefix> blockedRoutes;
    std::optional<TunnelDnsPlan> dns;  // none: leave the resolver alone
};

// Errors are kTunnelSettingsInvalid naming the field, or
// kTunnelSettingsNoDevice.
[[nodiscard]] Result<TunnelSettingsPlan> planTunnelSettings(const PacketTunnelNetworkSettings& settings,
                                                            const std::optional<TunnelDevice>& device);

// A DNS name as resolvers take it: dot-separated labels of letters, digits,
// '-' and '_' (no label empty, longer than 63 or starting with '-'), at
// most 253 characters, one trailing dot allowed.
[[nodiscard]] bool isValidDomainName(std::string_view name);

}  // namespace halvo
