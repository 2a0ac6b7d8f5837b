/*
 * Turns the addresses, routes, redirect flags, DNS and MTU collected by the builder into one
 * PacketTunnelNetworkSettings. Each add or set method checks its input first and records it per
 * family. settings() reads that state without changing it, so it can be called again, and reset()
 * clears everything for a new request. For each family it emits settings only when something
 * exists for that family. It excludes the server's host route and lists families the tunnel lacks
 * as blocked.
 */
#include "Platform/OpenVpnAdapter/CoreNetworkSettingsBuilder.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace halvo {
namespace {

// inet_pton returns 1 only for a numeric address of the given family, so host names are rejected.
// The buffer is sized for IPv6, which also fits IPv4.
bool isNumericAddress(const std::string& address, bool ipv6) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), buffer) == 1;
}

bool validRoute(const std::string& address, int prefixLength, bool ipv6) {
    return prefixLength >= 0 && prefixLength <= (ipv6 ? 128 : 32) && isNumericAddress(address, ipv6);
}

}  // namespace

std::optional<std::string> ipv4MaskForPrefix(int prefixLength) {
    if (prefixLength < 0 || prefixLength > 32) return std::nullopt;
    const std::uint32_t mask = prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
    in_addr value{htonl(mask)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &value, text, sizeof text);
    return std::string(text);
}

// Assigning a default-constructed builder restores every field, including allow4_ and allow6_ to
// true.
void CoreNetworkSettingsBuilder::reset() { *this = CoreNetworkSettingsBuilder{}; }

bool CoreNetworkSettingsBuilder::setRemoteAddress(const std::string& address, bool ipv6) {
    if (!isNumericAddress(address, ipv6)) return false;
    remoteAddress_ = address;
    remoteIsIPv6_ = ipv6;
    return true;
}

bool CoreNetworkSettingsBuilder::addAddress(const std::string& address, int prefixLength, bool ipv6) {
    if (!validRoute(address, prefixLength, ipv6)) return false;
    (ipv6 ? addresses6_ : addresses4_).push_back({address, prefixLength});
    return true;
}

bool CoreNetworkSettingsBuilder::addRoute(const std::string& address, int prefixLength, bool ipv6) {
    if (!validRoute(address, prefixLength, ipv6)) return false;
    (ipv6 ? routes6_ : routes4_).push_back({address, prefixLength});
    return true;
}

bool CoreNetworkSettingsBuilder::excludeRoute(const std::string& address, int prefixLength, bool ipv6) {
    if (!validRoute(address, prefixLength, ipv6)) return false;
    (ipv6 ? excluded6_ : excluded4_).push_back({address, prefixLength});
    return true;
}

void CoreNetworkSettingsBuilder::rerouteGateway(bool ipv4, bool ipv6) {
    // The flags are OR-ed, so later calls can only add families. Only reset() clears them.
    redirect4_ = redirect4_ || ipv4;
    redirect6_ = redirect6_ || ipv6;
}

void CoreNetworkSettingsBuilder::setRedirectRequested(bool ipv4, bool ipv6) {
    redirectRequested4_ = redirectRequested4_ || ipv4;
    redirectRequested6_ = redirectRequested6_ || ipv6;
}

// Unlike the redirect flags, the last call wins here.
void CoreNetworkSettingsBuilder::setAllowFamily(bool ipv6, bool allow) { (ipv6 ? allow6_ : allow4_) = allow; }

void CoreNetworkSettingsBuilder::setDns(std::vector<std::string> servers, std::vector<std::string> searchDomains) {
    dnsServers_ = std::move(servers);
    searchDomains_ = std::move(searchDomains);
}

bool CoreNetworkSettingsBuilder::setMtu(int mtu) {
    // Zero or a negative value is refused, and any earlier MTU is kept.
    if (mtu <= 0) return false;
    mtu_ = mtu;
    return true;
}

PacketTunnelNetworkSettings CoreNetworkSettingsBuilder::settings() const {
    PacketTunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = remoteAddress_;
    if (mtu_) settings.mtu = *mtu_;

    // With no remote address, both are false and no host route is added for either family.
    const bool serverIsIPv4 = !remoteAddress_.empty() && !remoteIsIPv6_;
    const bool serverIsIPv6 = !remoteAddress_.empty() && remoteIsIPv6_;

    if (!addresses4_.empty() || !routes4_.empty() || redirect4_ || !excluded4_.empty()) {
        IPv4Settings v4;
        for (const auto& a : addresses4_) {
            v4.addresses.push_back(a.address);
            // addAddress has already checked the prefix is within 0...32, so the fallback mask is
            // never used. The same check lets the dereferences below assume a mask exists.
            v4.subnetMasks.push_back(ipv4MaskForPrefix(a.prefixLength).value_or("255.255.255.255"));
        }
        std::vector<IPv4Route> included;
        // The default route goes first, ahead of any explicit routes.
        if (redirect4_) included.push_back(IPv4Route::defaultRoute());
        for (const auto& r : routes4_) included.push_back({r.address, *ipv4MaskForPrefix(r.prefixLength), std::nullopt});
        if (!included.empty()) v4.includedRoutes = std::move(included);
        std::vector<IPv4Route> excluded;
        // The server's address is excluded as a /32 host route, ahead of the core's own
        // exclusions.
        if (serverIsIPv4) excluded.push_back({remoteAddress_, "255.255.255.255", std::nullopt});
        for (const auto& r : excluded4_) excluded.push_back({r.address, *ipv4MaskForPrefix(r.prefixLength), std::nullopt});
        if (!excluded.empty()) v4.excludedRoutes = std::move(excluded);
        settings.ipv4Settings = std::move(v4);
    }
    if (!addresses6_.empty() || !routes6_.empty() || redirect6_ || !excluded6_.empty()) {
        IPv6Settings v6;
        for (const auto& a : addresses6_) {
            v6.addresses.push_back(a.address);
            v6.networkPrefixLengths.push_back(a.prefixLength);
        }
        std::vector<IPv6Route> included;
        if (redirect6_) included.push_back(IPv6Route::defaultRoute());
        for (const auto& r : routes6_) included.push_back({r.address, r.prefixLength, std::nullopt});
        if (!included.empty()) v6.includedRoutes = std::move(included);
        std::vector<IPv6Route> excluded;
        // Same as for IPv4, but as a /128 host route.
        if (serverIsIPv6) excluded.push_back({remoteAddress_, 128, std::nullopt});
        for (const auto& r : excluded6_) excluded.push_back({r.address, r.prefixLength, std::nullopt});
        if (!excluded.empty()) v6.excludedRoutes = std::move(excluded);
        settings.ipv6Settings = std::move(v6);
    }
    // A server reached over the other family than the tunnel's own still
    // needs its host route, under the family it belongs to.
    if (serverIsIPv4 && !settings.ipv4Settings) {
        IPv4Settings v4;
        v4.excludedRoutes = std::vector<IPv4Route>{{remoteAddress_, "255.255.255.255", std::nullopt}};
        settings.ipv4Settings = std::move(v4);
    }
    if (serverIsIPv6 && !settings.ipv6Settings) {
        IPv6Settings v6;
        v6.excludedRoutes = std::vector<IPv6Route>{{remoteAddress_, 128, std::nullopt}};
        settings.ipv6Settings = std::move(v6);
    }
    // A tunnel meant to take all traffic that lacks one family would let
    // that family leave beside it.
    const bool everything = redirect4_ || redirect6_ || redirectRequested4_ || redirectRequested6_;
    std::vector<std::string> blocked;
    // Example: the tunnel has only IPv4 addresses and redirect4_ is set. Then everything is true,
    // addresses6_ is empty, and only "IPv6" is blocked.
    if (addresses4_.empty() && (!allow4_ || everything)) blocked.push_back("IPv4");
    if (addresses6_.empty() && (!allow6_ || everything)) blocked.push_back("IPv6");
    // When the tunnel has no address of either family, nothing is blocked, even if both families
    // would qualify.
    if (!blocked.empty() && !(addresses4_.empty() && addresses6_.empty())) settings.blockedAddressFamilies = std::move(blocked);
    // DNS is set only when there are servers. Search domains given without servers are dropped.
    if (!dnsServers_.empty()) {
        DNSSettings dns;
        dns.servers = dnsServers_;
        if (!searchDomains_.empty()) dns.searchDomains = searchDomains_;
        settings.dnsSettings = std::move(dns);
    }
    return settings;
}

}  // namespace halvo
