/*
 * Converts packet-tunnel network settings to and from JSON. toJSON writes each optional section or
 * field only when it is set. fromJSON is strict: a wrong type anywhere, even inside routes or
 * lists, makes the whole document read as nullopt, while a missing or null optional key reads as
 * absent. Each small reader returns false on a fault, and the section readers chain them with
 * short-circuit &&, so the first fault stops the read.
 */
#include "Platform/NetworkExtension/TunnelNetworkSettings.h"

#include <limits>

namespace halvo {
namespace {

using json = nlohmann::json;

// Readers answer false on any type fault; the caller then gives up on the
// whole document.

bool readText(const json& object, const char* key, std::string& out) {
    // The key is required: a missing key fails just like a wrong type.
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool readOptionalText(const json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    // Null counts as absent, matching toJSON, which omits the key. out is left untouched in that
    // case.
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Only JSON integers pass. A float such as 1.0 fails even though it is whole.
bool readInteger(const json& value, std::int64_t& out) {
    if (value.is_number_integer()) {
        // An unsigned value above the int64 maximum would wrap in get<std::int64_t>. For example,
        // 2^63 fails here rather than reading as a negative number.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
            return false;
        out = value.get<std::int64_t>();
        return true;
    }
    return false;
}

bool readInt32(const json& value, std::int32_t& out) {
    std::int64_t wide = 0;
    // The range is checked on the 64-bit value, so 2147483648 fails instead of being truncated.
    if (!readInteger(value, wide) || wide < std::numeric_limits<std::int32_t>::min() ||
        wide > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(wide);
    return true;
}

bool readTextList(const json& object, const char* key, std::vector<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return false;
    // Cleared first so the vector holds only this list. After a fault it may hold part of the
    // list, but the caller then discards the whole document.
    out.clear();
    for (const auto& item : *it) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

bool readOptionalTextList(const json& object, const char* key, std::optional<std::vector<std::string>>& out) {
    auto it = object.find(key);
    // Missing or null leaves out as nullopt, while an empty array gives an engaged empty list. The
    // two stay distinct through toJSON.
    if (it == object.end() || it->is_null()) return true;
    std::vector<std::string> list;
    if (!readTextList(object, key, list)) return false;
    out = std::move(list);
    return true;
}

json routeJSON(const IPv4Route& route) {
    json out = {{"destinationAddress", route.destinationAddress}, {"subnetMask", route.subnetMask}};
    // The gateway key is omitted when unset, and readRoute treats a missing key the same as null.
    if (route.gatewayAddress) out["gatewayAddress"] = *route.gatewayAddress;
    return out;
}

json routeJSON(const IPv6Route& route) {
    json out = {{"destinationAddress", route.destinationAddress},
                {"networkPrefixLength", route.networkPrefixLength}};
    if (route.gatewayAddress) out["gatewayAddress"] = *route.gatewayAddress;
    return out;
}

bool readRoute(const json& value, IPv4Route& route) {
    return value.is_object() && readText(value, "destinationAddress", route.destinationAddress) &&
           readText(value, "subnetMask", route.subnetMask) &&
           readOptionalText(value, "gatewayAddress", route.gatewayAddress);
}

bool readRoute(const json& value, IPv6Route& route) {
    if (!value.is_object() || !readText(value, "destinationAddress", route.destinationAddress)) return false;
    // The prefix length is required and must be a JSON integer that fits in int32.
    auto it = value.find("networkPrefixLength");
    return it != value.end() && readInt32(*it, route.networkPrefixLength) &&
           readOptionalText(value, "gatewayAddress", route.gatewayAddress);
}

template <typename Route>
json routesJSON(const std::vector<Route>& routes) {
    json out = json::array();
    for (const auto& route : routes) out.push_back(routeJSON(route));
    return out;
}

template <typename Route>
bool readRoutes(const json& object, const char* key, std::optional<std::vector<Route>>& out) {
    auto it = object.find(key);
    // Missing or null leaves the route list nullopt, which is distinct from an empty array.
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    std::vector<Route> routes;
    for (const auto& item : *it) {
        Route route;
        // One bad route fails the whole list and, through the callers, the whole document.
        if (!readRoute(item, route)) return false;
        routes.push_back(std::move(route));
    }
    out = std::move(routes);
    return true;
}

std::optional<IPv4Settings> readIPv4(const json& value) {
    IPv4Settings s;
    // addresses and subnetMasks are required in an IPv4 section; both route lists are optional.
    if (!value.is_object() || !readTextList(value, "addresses", s.addresses) ||
        !readTextList(value, "subnetMasks", s.subnetMasks) || !readRoutes(value, "includedRoutes", s.includedRoutes) ||
        !readRoutes(value, "excludedRoutes", s.excludedRoutes))
        return std::nullopt;
    return s;
}

std::optional<IPv6Settings> readIPv6(const json& value) {
    IPv6Settings s;
    if (!value.is_object() || !readTextList(value, "addresses", s.addresses)) return std::nullopt;
    auto lengths = value.find("networkPrefixLengths");
    // The prefix lengths must be an array and are read one by one, so a single bad entry rejects
    // the whole section.
    if (lengths == value.end() || !lengths->is_array()) return std::nullopt;
    for (const auto& item : *lengths) {
        std::int32_t length = 0;
        if (!readInt32(item, length)) return std::nullopt;
        s.networkPrefixLengths.push_back(length);
    }
    if (!readRoutes(value, "includedRoutes", s.includedRoutes) || !readRoutes(value, "excludedRoutes", s.excludedRoutes))
        return std::nullopt;
    return s;
}

std::optional<DNSSettings> readDNS(const json& value) {
    DNSSettings s;
    // servers is required; both domain lists are optional.
    if (!value.is_object() || !readTextList(value, "servers", s.servers) ||
        !readOptionalTextList(value, "searchDomains", s.searchDomains) ||
        !readOptionalTextList(value, "matchDomains", s.matchDomains))
        return std::nullopt;
    return s;
}

template <typename Settings, typename Reader>
bool readSection(const json& object, const char* key, std::optional<Settings>& out, Reader read) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    // A present, non-null section that its reader rejects fails the whole document. A missing or
    // null section is left absent.
    out = read(*it);
    return out.has_value();
}

}  // namespace

nlohmann::json PacketTunnelNetworkSettings::toJSON() const {
    // tunnelRemoteAddress is always written, because fromJSON requires it.
    json out = {{"tunnelRemoteAddress", tunnelRemoteAddress}};
    if (ipv4Settings) {
        // The required lists are always written, even when empty, so fromJSON can read them back.
        json v4 = {{"addresses", ipv4Settings->addresses}, {"subnetMasks", ipv4Settings->subnetMasks}};
        if (ipv4Settings->includedRoutes) v4["includedRoutes"] = routesJSON(*ipv4Settings->includedRoutes);
        if (ipv4Settings->excludedRoutes) v4["excludedRoutes"] = routesJSON(*ipv4Settings->excludedRoutes);
        out["ipv4Settings"] = std::move(v4);
    }
    if (ipv6Settings) {
        json v6 = {{"addresses", ipv6Settings->addresses},
                   {"networkPrefixLengths", ipv6Settings->networkPrefixLengths}};
        if (ipv6Settings->includedRoutes) v6["includedRoutes"] = routesJSON(*ipv6Settings->includedRoutes);
        if (ipv6Settings->excludedRoutes) v6["excludedRoutes"] = routesJSON(*ipv6Settings->excludedRoutes);
        out["ipv6Settings"] = std::move(v6);
    }
    if (dnsSettings) {
        json dns = {{"servers", dnsSettings->servers}};
        if (dnsSettings->searchDomains) dns["searchDomains"] = *dnsSettings->searchDomains;
        if (dnsSettings->matchDomains) dns["matchDomains"] = *dnsSettings->matchDomains;
        out["dnsSettings"] = std::move(dns);
    }
    if (mtu) out["mtu"] = *mtu;
    if (blockedAddressFamilies) out["blockedAddressFamilies"] = *blockedAddressFamilies;
    return out;
}

std::optional<PacketTunnelNetworkSettings> PacketTunnelNetworkSettings::fromJSON(const nlohmann::json& value) {
    PacketTunnelNetworkSettings s;
    // A document without a text tunnelRemoteAddress is rejected.
    if (!value.is_object() || !readText(value, "tunnelRemoteAddress", s.tunnelRemoteAddress)) return std::nullopt;
    if (!readSection(value, "ipv4Settings", s.ipv4Settings, readIPv4) ||
        !readSection(value, "ipv6Settings", s.ipv6Settings, readIPv6) ||
        !readSection(value, "dnsSettings", s.dnsSettings, readDNS))
        return std::nullopt;
    // mtu is read through readInteger, so only an integer that fits int64 is accepted. Null counts
    // as absent.
    if (auto it = value.find("mtu"); it != value.end() && !it->is_null()) {
        std::int64_t mtu = 0;
        if (!readInteger(*it, mtu)) return std::nullopt;
        s.mtu = mtu;
    }
    if (auto it = value.find("blockedAddressFamilies"); it != value.end() && !it->is_null()) {
        // Each element must be a string; any other element rejects the whole document.
        if (!it->is_array()) return std::nullopt;
        std::vector<std::string> families;
        for (const json& family : *it) {
            if (!family.is_string()) return std::nullopt;
            families.push_back(family.get<std::string>());
        }
        s.blockedAddressFamilies = std::move(families);
    }
    return s;
}

}  // namespace halvo
