#pragma once

// Collects what the OpenVPN 3 core asks of its tunnel between tun_builder_new()
// and tun_builder_establish() (addresses, routes, the default-gateway
// redirect, DNS, MTU, the server's address) into the one
// PacketTunnelNetworkSettings request the provider hands the system.
//
// The server's own address always becomes a host route excluded from the
// tunnel: the core never asks for one, and without it a redirected default
// route would send the transport itself into the tunnel.
//
// Blocking: a family the core asks to block (set_allow_family false), or
// that the server's redirect-gateway covers (for IPv6, also a redirect of
// IPv4 alone: the tunnel is meant to carry everything) while the tunnel
// has no address of that family, goes into blockedAddressFamilies, so that
// its traffic cannot leave beside the tunnel.
//
// Not thread-safe: the core calls the builder from its connect thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NetworkExtension/TunnelNetworkSettings.h"

namespace halvo {

class CoreNetworkSettingsBuilder {
public:
    // Starts a new request (tun_builder_new).
    void reset();

    // Each returns false for input the request cannot carry (a prefix out of
    // range, an address that is not numeric).
    [[nodiscard]] bool setRemoteAddress(const std::string& address, bool ipv6);
    [[nodiscard]] bool addAddress(const std::string& address, int prefixLength, bool ipv6);
    [[nodiscard]] bool addRoute(const std::string& address, int prefixLength, bool ipv6);
    [[nodiscard]] bool excludeRoute(const std::string& address, int prefixLength, bool ipv6);
    void rerouteGateway(bool ipv4, bool ipv6);
    // What the server's redirect-gateway asked for, whether or not the
    // tunnel carries that family (the core's reroute flags).
    void setRedirectRequested(bool ipv4, bool ipv6);
    void setAllowFamily(bool ipv6, bool allow);
    void setDns(std::vector<std::string> servers, std::vector<std::string> searchDomains);
    [[nodiscard]] bool setMtu(int mtu);

    // The request as collected so far.
    [[nodiscard]] PacketTunnelNetworkSettings settings() const;

private:
    struct Route {
        std::string address;
        int prefixLength = 0;
    };

    std::string remoteAddress_;
    bool remoteIsIPv6_ = false;
    std::vector<Route> addresses4_, addresses6_;
    std::vector<Route> routes4_, routes6_, excluded4_, excluded6_;
    bool redirect4_ = false, redirect6_ = false;
    bool redirectRequested4_ = false, redirectRequested6_ = false;
    bool allow4_ = true, allow6_ = true;
    std::vector<std::string> dnsServers_, searchDomains_;
    std::optional<int> mtu_;
};

// "255.255.255.0" for 24; prefix lengths outside 0...32 give none.
[[nodiscard]] std::optional<std::string> ipv4MaskForPrefix(int prefixLength);

}  // namespace halvo
