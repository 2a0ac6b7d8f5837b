#pragma once

// A NETLINK_ROUTE socket for the few requests the settings applier makes:
// link MTU and up/down, the link's IPv6 address generation, addresses,
// routes on a device or via a gateway, and "how is this address reached
// now". Every change is acknowledged by the kernel before the call returns
// (answers take microseconds), and its failure comes back as the kernel's
// errno value.
//
// The socket belongs to the network namespace of the thread that opened it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsPlan.h"
#include "Platform/Runtime/Result.h"

namespace halvo {

// The routing protocol number every route of ours carries ("proto 157" in
// `ip route`), so that a delete, also one driven by a record left by a
// crash, can only ever match a route this layer made; never `static`, which
// is an administrator's.
inline constexpr std::uint8_t kHalvoRouteProtocol = 157;

// How the kernel would send to an address now.
struct RouteLookup {
    int outputInterface = 0;
    std::optional<IpPrefix> gateway;  // none: on-link
    // The kind of route found (RTN_UNICAST, RTN_LOCAL, RTN_UNREACHABLE ...).
    int type = 0;
};

// A route this layer adds: `destination` on `interfaceIndex`, through
// `gateway` when set; or, when `unreachable` is set, a route that refuses
// everything to `destination` (no device, no gateway).
struct NetlinkRoute {
    IpPrefix destination;
    int interfaceIndex = 0;
    std::optional<IpPrefix> gateway;
    bool unreachable = false;
    friend bool operator==(const NetlinkRoute&, const NetlinkRoute&) = default;
};

class RouteNetlinkSocket {
public:
    // Errors carry errno values as codes.
    [[nodiscard]] static Result<RouteNetlinkSocket> open(std::chrono::milliseconds answerTimeout = std::chrono::seconds(2));

    // Each returns 0 or the kernel's errno value.
    [[nodiscard]] int setLink(int interfaceIndex, std::optional<std::uint32_t> mtu, bool up);
    // The kernel makes no IPv6 address of its own (no link-local one) when
    // the link next comes up. EAFNOSUPPORT where the kernel has no IPv6.
    [[nodiscard]] int disableIPv6AddressGeneration(int interfaceIndex);
    [[nodiscard]] int addAddress(int interfaceIndex, const IpPrefix& address);
    [[nodiscard]] int deleteAddress(int interfaceIndex, const IpPrefix& address);
    // Fails with EEXIST when the main table already holds a route to the
    // same destination (the existing route is left alone).
    [[nodiscard]] int addRoute(const NetlinkRoute& route);
    // Takes the place of the main table's route to the same destination in
    // one step (adds it when there is none).
    [[nodiscard]] int replaceRoute(const NetlinkRoute& route);
    // Removes only a route of this layer's own protocol that matches
    // `route` in destination, device, gateway and kind.
    [[nodiscard]] int deleteRoute(const NetlinkRoute& route);
    [[nodiscard]] Result<RouteLookup, int> lookupRoute(const IpPrefix& address);

private:
    explicit RouteNetlinkSocket(UniqueFd fd) : fd_(std::move(fd)) {}
    // Sends one request and waits for its answer: the ACK (reply stays
    // empty) or, for a lookup, the reply message.
    [[nodiscard]] int exchange(std::vector<std::uint8_t>& request, std::vector<std::uint8_t>* reply);
    [[nodiscard]] int routeRequest(std::uint16_t type, std::uint16_t flags, const NetlinkRoute& route);
    [[nodiscard]] int addressRequest(std::uint16_t type, std::uint16_t flags, int interfaceIndex, const IpPrefix& address);

    UniqueFd fd_;
    std::uint32_t sequence_ = 0;
};

}  // namespace halvo
