/*
 * Turns a settings request into a TunnelSettingsPlan before anything on the machine changes. It
 * checks the device, then the MTU, then IPv4 and IPv6 addresses and routes, then DNS, and finally
 * the blocked families. The first field that fails stops planning with kTunnelSettingsInvalid,
 * naming its path, for example "ipv4Settings.includedRoutes[2].subnetMask". Routes are cut to
 * network prefixes and kept unique, and a default route becomes two halves. IpPrefix holds address
 * bytes, a family flag and a length; network() and covers() do all the masking that the route
 * choices rest on.
 */
#include "Platform/OpenVpnAdapter/TunnelSettingsPlan.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "Platform/OpenVpnAdapter/TunnelSettingsError.h"

namespace halvo {
namespace {

// MTU bounds: 68 for IPv4 and 1280 for IPv6, with 65535 as the upper limit for both.
constexpr std::int64_t kMinimumIPv4Mtu = 68;
constexpr std::int64_t kMinimumIPv6Mtu = 1280;
constexpr std::int64_t kMaximumMtu = 65535;

// For example: "The tunnel's network settings cannot be used: ... is not an IPv4 address
// (ipv4Settings.addresses[0]).".
PlatformError invalid(const std::string& what, const std::string& field) {
    return tunnelSettingsError(kTunnelSettingsInvalid, "The tunnel's network settings cannot be used: " + what + " (" + field + ").");
}

std::string shown(std::string_view text) {
    // Texts come from the tunnel's peer: show them without control bytes.
    std::string out = "\"";
    // Only the first 80 bytes are kept, and control bytes and DEL become '?'. "a\nb" is shown as
    // "a?b" in quotes, and a longer text ends in "..." inside the quotes.
    for (char c : text.substr(0, 80)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return out + (text.size() > 80 ? "...\"" : "\"");
}

// item("ipv4Settings.addresses", 2) gives "ipv4Settings.addresses[2]".
std::string item(const char* list, std::size_t index) { return std::string(list) + "[" + std::to_string(index) + "]"; }

// The prefix length of a contiguous IPv4 mask, or none.
std::optional<int> maskLength(const std::string& mask) {
    in_addr a{};
    if (::inet_pton(AF_INET, mask.c_str(), &a) != 1) return std::nullopt;
    const std::uint32_t bits = ntohl(a.s_addr);
    const int ones = __builtin_popcount(bits);
    const std::uint32_t expected = ones == 0 ? 0 : ~std::uint32_t{0} << (32 - ones);
    if (bits != expected) return std::nullopt;
    return ones;
}

void addUnique(std::vector<IpPrefix>& list, const IpPrefix& prefix) {
    // The search is linear, and the first occurrence keeps its place.
    if (std::find(list.begin(), list.end(), prefix) == list.end()) list.push_back(prefix);
}

// Included routes go on the device; a default route as its two halves.
void addTunnelRoute(std::vector<IpPrefix>& routes, const IpPrefix& network) {
    if (network.length != 0) return addUnique(routes, network);
    IpPrefix low = network;
    low.length = 1;
    IpPrefix high = low;
    high.bytes[0] = 0x80;
    addUnique(routes, low);
    addUnique(routes, high);
}

std::optional<PlatformError> planIPv4(const IPv4Settings& v4, TunnelSettingsPlan& plan) {
    // Addresses and masks pair by index, so their counts must be equal.
    if (v4.addresses.size() != v4.subnetMasks.size()) {
        return invalid(std::to_string(v4.addresses.size()) + " IPv4 addresses but " + std::to_string(v4.subnetMasks.size()) +
                           " subnet masks",
                       "ipv4Settings.subnetMasks");
    }
    for (std::size_t i = 0; i < v4.addresses.size(); ++i) {
        const auto length = maskLength(v4.subnetMasks[i]);
        if (!length) return invalid("the subnet mask " + shown(v4.subnetMasks[i]) + " is not a contiguous IPv4 mask", item("ipv4Settings.subnetMasks", i));
        const auto address = IpPrefix::parse(v4.addresses[i], *length);
        if (!address || address->ipv6) return invalid(shown(v4.addresses[i]) + " is not an IPv4 address", item("ipv4Settings.addresses", i));
        plan.addresses.push_back(*address);
    }
    const std::vector<IPv4Route> none;
    // A missing list of routes is treated as an empty one.
    const auto& included = v4.includedRoutes ? *v4.includedRoutes : none;
    for (std::size_t i = 0; i < included.size(); ++i) {
        const auto length = maskLength(included[i].subnetMask);
        if (!length) return invalid("the subnet mask " + shown(included[i].subnetMask) + " is not a contiguous IPv4 mask", item("ipv4Settings.includedRoutes", i) + ".subnetMask");
        const auto route = IpPrefix::parse(included[i].destinationAddress, *length);
        if (!route || route->ipv6) return invalid(shown(included[i].destinationAddress) + " is not an IPv4 address", item("ipv4Settings.includedRoutes", i) + ".destinationAddress");
        addTunnelRoute(plan.tunnelRoutes, route->network());
    }
    const auto& excluded = v4.excludedRoutes ? *v4.excludedRoutes : none;
    for (std::size_t i = 0; i < excluded.size(); ++i) {
        const auto length = maskLength(excluded[i].subnetMask);
        if (!length) return invalid("the subnet mask " + shown(excluded[i].subnetMask) + " is not a contiguous IPv4 mask", item("ipv4Settings.excludedRoutes", i) + ".subnetMask");
        const auto route = IpPrefix::parse(excluded[i].destinationAddress, *length);
        if (!route || route->ipv6) return invalid(shown(excluded[i].destinationAddress) + " is not an IPv4 address", item("ipv4Settings.excludedRoutes", i) + ".destinationAddress");
        // Excluded routes are kept unique but are never split, even a /0.
        addUnique(plan.excludedRoutes, route->network());
    }
    return std::nullopt;
}

std::optional<PlatformError> planIPv6(const IPv6Settings& v6, TunnelSettingsPlan& plan) {
    if (v6.addresses.size() != v6.networkPrefixLengths.size()) {
        return invalid(std::to_string(v6.addresses.size()) + " IPv6 addresses but " +
                           std::to_string(v6.networkPrefixLengths.size()) + " prefix lengths",
                       "ipv6Settings.networkPrefixLengths");
    }
    // Any failure is reported through `error`. An IPv4 text sets `error` but still returns the
    // parsed value, so each caller checks `error` before dereferencing.
    auto prefix = [](const std::string& address, std::int32_t length, const std::string& field,
                     std::optional<PlatformError>& error) -> std::optional<IpPrefix> {
        if (length < 0 || length > 128) {
            error = invalid("the prefix length " + std::to_string(length) + " is outside 0 to 128", field);
            return std::nullopt;
        }
        auto parsed = IpPrefix::parse(address, length);
        if (!parsed || !parsed->ipv6) error = invalid(shown(address) + " is not an IPv6 address", field);
        return parsed;
    };
    std::optional<PlatformError> error;
    for (std::size_t i = 0; i < v6.addresses.size(); ++i) {
        const auto address = prefix(v6.addresses[i], v6.networkPrefixLengths[i], item("ipv6Settings.addresses", i), error);
        if (error) return error;
        plan.addresses.push_back(*address);
    }
    const std::vector<IPv6Route> none;
    const auto& included = v6.includedRoutes ? *v6.includedRoutes : none;
    for (std::size_t i = 0; i < included.size(); ++i) {
        const auto route = prefix(included[i].destinationAddress, included[i].networkPrefixLength, item("ipv6Settings.includedRoutes", i), error);
        if (error) return error;
        addTunnelRoute(plan.tunnelRoutes, route->network());
    }
    const auto& excluded = v6.excludedRoutes ? *v6.excludedRoutes : none;
    for (std::size_t i = 0; i < excluded.size(); ++i) {
        const auto route = prefix(excluded[i].destinationAddress, excluded[i].networkPrefixLength, item("ipv6Settings.excludedRoutes", i), error);
        if (error) return error;
        addUnique(plan.excludedRoutes, route->network());
    }
    return std::nullopt;
}

std::optional<PlatformError> planDns(const DNSSettings& dns, TunnelSettingsPlan& plan) {
    TunnelDnsPlan out;
    for (std::size_t i = 0; i < dns.servers.size(); ++i) {
        // The length of 0 is only a placeholder: the parse checks that the text is numeric.
        // addressText then normalises it, so "::0001" and "::1" count as one server.
        const auto server = IpPrefix::parse(dns.servers[i], 0);
        if (!server) return invalid(shown(dns.servers[i]) + " is not a numeric IP address", item("dnsSettings.servers", i));
        const std::string text = server->addressText();
        if (std::find(out.servers.begin(), out.servers.end(), text) == out.servers.end()) out.servers.push_back(text);
    }
    const std::vector<std::string> none;
    const auto& search = dns.searchDomains ? *dns.searchDomains : none;
    for (std::size_t i = 0; i < search.size(); ++i) {
        if (!isValidDomainName(search[i])) return invalid(shown(search[i]) + " is not a domain name", item("dnsSettings.searchDomains", i));
        out.searchDomains.push_back(search[i]);
    }
    // An empty text (or the root) among the match domains means every name.
    const auto& match = dns.matchDomains ? *dns.matchDomains : none;
    // With no match domains, every name goes to these servers. An empty or "." entry also means
    // every name, and then the specific domains are dropped so they do not narrow the match.
    bool everyName = match.empty();
    for (std::size_t i = 0; i < match.size(); ++i) {
        if (match[i].empty() || match[i] == ".") {
            everyName = true;
            continue;
        }
        if (!isValidDomainName(match[i])) return invalid(shown(match[i]) + " is not a domain name", item("dnsSettings.matchDomains", i));
        out.matchDomains.push_back(match[i]);
    }
    if (everyName) out.matchDomains.clear();
    // No server: nothing for the resolver to use, so it is left as it is.
    if (out.servers.empty()) return std::nullopt;

    for (const std::string& text : out.servers) {
        IpPrefix host = *IpPrefix::parse(text, 0);
        host.length = host.maximumLength();
        const bool outside = std::any_of(plan.excludedRoutes.begin(), plan.excludedRoutes.end(),
                                         [&](const IpPrefix& e) { return e.covers(host); });
        if (!outside) addUnique(plan.tunnelRoutes, host);
    }
    plan.dns = std::move(out);
    return std::nullopt;
}

bool isValidDeviceName(const std::string& name) {
    // Under 16 bytes, with letters, digits, '-', '_' and '.' only, and no leading '-'.
    if (name.empty() || name.size() >= 16 || name == "." || name == ".." || name[0] == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
}

}  // namespace

std::optional<IpPrefix> IpPrefix::parse(std::string_view address, int length) {
    const std::string text(address);
    IpPrefix out;
    out.length = length;
    if (::inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) {
        if (length < 0 || length > 32) return std::nullopt;
        return out;
    }
    out.ipv6 = true;
    if (::inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) {
        if (length < 0 || length > 128) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::string IpPrefix::addressText() const {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
    return text;
}

std::string IpPrefix::text() const { return addressText() + "/" + std::to_string(length); }

IpPrefix IpPrefix::network() const {
    IpPrefix out = *this;
    for (std::size_t i = 0; i < out.bytes.size(); ++i) {
        // Each byte keeps its top clamp(length-8i, 0, 8) bits. For length 20: bytes 0 and 1 keep
        // all 8 bits, byte 2 is masked with (0xff00>>4) cast to 0xf0, and byte 3 with 0xff00 cast
        // to 0x00. Bytes past the family's address size are zeroed, so IPv4 prefixes compare by
        // their 4 bytes only.
        const int bitsKept = std::clamp(length - static_cast<int>(i) * 8, 0, 8);
        out.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> bitsKept);
        if (i >= addressSize()) out.bytes[i] = 0;
    }
    return out;
}

bool IpPrefix::covers(const IpPrefix& other) const {
    if (other.ipv6 != ipv6) return false;
    IpPrefix cut = other;
    cut.length = length;
    return cut.network().bytes == network().bytes;
}

bool isValidDomainName(std::string_view name) {
    // One trailing dot is allowed, then at most 253 bytes. Each label must be 1 to 63 bytes of
    // letters, digits, '-' or '_', and must not start with '-'. "example.com." passes, while
    // "a..b" and "-x.com" fail.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t labelStart = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            const std::size_t length = i - labelStart;
            if (length == 0 || length > 63 || name[labelStart] == '-') return false;
            labelStart = i + 1;
            continue;
        }
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<TunnelSettingsPlan> planTunnelSettings(const PacketTunnelNetworkSettings& settings,
                                              const std::optional<TunnelDevice>& device) {
    // A missing device, or one with neither a name nor a positive index, fails as
    // kTunnelSettingsNoDevice. A device with a name must then also pass isValidDeviceName.
    if (!device || (device->name.empty() && device->index <= 0)) {
        return failure(tunnelSettingsError(kTunnelSettingsNoDevice, "The tunnel has no network device to apply its settings to."));
    }
    if (!isValidDeviceName(device->name)) {
        return failure(invalid("the tunnel device's name " + shown(device->name) + " is not an interface name", "device"));
    }
    TunnelSettingsPlan plan;
    plan.device = *device;
    if (settings.mtu) {
        // The IPv6 minimum applies whenever the request has IPv6 settings, so an MTU of 1000 then
        // fails even for IPv4 traffic.
        const std::int64_t minimum = settings.ipv6Settings ? kMinimumIPv6Mtu : kMinimumIPv4Mtu;
        if (*settings.mtu < minimum || *settings.mtu > kMaximumMtu) {
            return failure(invalid("the MTU " + std::to_string(*settings.mtu) + " is outside " + std::to_string(minimum) +
                                       " to " + std::to_string(kMaximumMtu),
                                   "mtu"));
        }
        plan.mtu = static_cast<std::uint32_t>(*settings.mtu);
    }
    if (settings.ipv4Settings) {
        if (auto error = planIPv4(*settings.ipv4Settings, plan)) return failure(std::move(*error));
    }
    if (settings.ipv6Settings) {
        if (auto error = planIPv6(*settings.ipv6Settings, plan)) return failure(std::move(*error));
    }
    // After the excluded routes: they decide which servers keep their path.
    if (settings.dnsSettings) {
        if (auto error = planDns(*settings.dnsSettings, plan)) return failure(std::move(*error));
    }
    if (settings.blockedAddressFamilies) {
        const auto& families = *settings.blockedAddressFamilies;
        for (std::size_t i = 0; i < families.size(); ++i) {
            // Only the exact texts "IPv4" and "IPv6" are accepted. This step needs the addresses
            // planned above, so it must come after planIPv4 and planIPv6.
            const bool ipv6 = families[i] == "IPv6";
            if (!ipv6 && families[i] != "IPv4") {
                return failure(invalid(shown(families[i]) + " is not an address family", item("blockedAddressFamilies", i)));
            }
            // A family with an address of its own is carried by the tunnel.
            const bool carried = std::any_of(plan.addresses.begin(), plan.addresses.end(),
                                             [&](const IpPrefix& a) { return a.ipv6 == ipv6; });
            if (carried) continue;
            // The family gets both halves of its whole address space in blockedRoutes, which the
            // applier installs as unreachable routes.
            IpPrefix everything;
            everything.ipv6 = ipv6;
            addTunnelRoute(plan.blockedRoutes, everything);
        }
    }
    return plan;
}

}  // namespace halvo
