#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo {

// The network settings of a packet tunnel, as a provider hands them to the
// system. Addresses, masks and domains are texts as the tunnel's peer gave
// them; this layer does not check them (the host that applies them does).
//
// Lists that may be left unset are optional: an absent list is not the same
// request as an empty one (no included routes vs. "route nothing").

struct IPv4Route {
    std::string destinationAddress;
    std::string subnetMask;
    std::optional<std::string> gatewayAddress;

    // 0.0.0.0 / 0.0.0.0: everything.
    [[nodiscard]] static IPv4Route defaultRoute() { return {"0.0.0.0", "0.0.0.0", std::nullopt}; }
    friend bool operator==(const IPv4Route&, const IPv4Route&) = default;
};

struct IPv4Settings {
    std::vector<std::string> addresses;
    std::vector<std::string> subnetMasks;  // one per address
    std::optional<std::vector<IPv4Route>> includedRoutes;
    std::optional<std::vector<IPv4Route>> excludedRoutes;
    friend bool operator==(const IPv4Settings&, const IPv4Settings&) = default;
};

struct IPv6Route {
    std::string destinationAddress;
    std::int32_t networkPrefixLength = 0;
    std::optional<std::string> gatewayAddress;

    // :: / 0: everything.
    [[nodiscard]] static IPv6Route defaultRoute() { return {"::", 0, std::nullopt}; }
    friend bool operator==(const IPv6Route&, const IPv6Route&) = default;
};

struct IPv6Settings {
    std::vector<std::string> addresses;
    std::vector<std::int32_t> networkPrefixLengths;  // one per address
    std::optional<std::vector<IPv6Route>> includedRoutes;
    std::optional<std::vector<IPv6Route>> excludedRoutes;
    friend bool operator==(const IPv6Settings&, const IPv6Settings&) = default;
};

struct DNSSettings {
    std::vector<std::string> servers;
    std::optional<std::vector<std::string>> searchDomains;
    // Which names go to these servers; a list holding one empty text means
    // every name.
    std::optional<std::vector<std::string>> matchDomains;
    friend bool operator==(const DNSSettings&, const DNSSettings&) = default;
};

struct PacketTunnelNetworkSettings {
    std::string tunnelRemoteAddress;
    std::optional<IPv4Settings> ipv4Settings;
    std::optional<IPv6Settings> ipv6Settings;
    std::optional<DNSSettings> dnsSettings;
    std::optional<std::int64_t> mtu;
    // Address families ("IPv4", "IPv6") whose traffic must go nowhere while
    // the tunnel is up, because the tunnel does not carry them and they
    // would otherwise leave beside it. A family the settings give addresses
    // to is carried, and is not blocked. Absent: none.
    std::optional<std::vector<std::string>> blockedAddressFamilies;

    // JSON form for hosts that carry the settings to another process: keys
    // as the field names, absent values left out. Reading is strict: a
    // missing required key or a wrong type gives no value. Texts are not
    // checked here; dump with nlohmann's `replace` error handler when they
    // may hold invalid UTF-8.
    [[nodiscard]] nlohmann::json toJSON() const;
    [[nodiscard]] static std::optional<PacketTunnelNetworkSettings> fromJSON(const nlohmann::json& value);

    friend bool operator==(const PacketTunnelNetworkSettings&, const PacketTunnelNetworkSettings&) = default;
};

}  // namespace halvo
