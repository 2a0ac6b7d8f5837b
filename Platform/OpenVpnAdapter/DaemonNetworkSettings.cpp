/*
 * Reads the push reply out of the daemon's output lines, filters the pushed options by the
 * profile's pull-filter and route-nopull rules, and builds the tunnel's network settings from the
 * up command's variables plus any pushed redirect-gateway. PushReplyCollector is fed line by line
 * and keeps only the latest reply's options. effectivePushedOptions then trims that list, and
 * networkSettingsFromUpVariables reads the trimmed list only for redirect-gateway flags. Variable
 * lookups treat an empty value as absent, so numbered series such as route_network_N stop at the
 * first missing or empty entry.
 */
#include "Platform/OpenVpnAdapter/DaemonNetworkSettings.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace halvo {
namespace {

// The text before the quoted message. The reply runs from just after it to the last single quote
// on the line.
constexpr std::string_view kPushMarker = "PUSH: Received control message: '";

// Strips only spaces and tabs, at both ends. Other whitespace stays.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits on runs of spaces and tabs, so leading, trailing and repeated blanks give no empty words:
// "a  b\t" yields {"a", "b"}.
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Gives an empty string when `s` holds no word, which compares unequal to every option name
// checked here.
std::string firstWord(std::string_view s) {
    auto w = words(s);
    return w.empty() ? std::string() : w.front();
}

// Accepts only a whole decimal number: "12" gives 12, while "12x", "" or a value beyond long's
// range give nullopt. from_chars also takes a leading '-', so callers range-check the result.
std::optional<long> parseNumber(std::string_view text) {
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A read-only view over the variable map. It holds a reference, so the map must outlive it.
class Variables {
public:
    explicit Variables(const std::map<std::string, std::string>& v) : v_(v) {}
    std::optional<std::string> get(const std::string& name) const {
        const auto it = v_.find(name);
        // An empty value counts as missing, so value_or fallbacks also apply to variables set to
        // "".
        if (it == v_.end() || it->second.empty()) return std::nullopt;
        return it->second;
    }
    const std::map<std::string, std::string>& all() const { return v_; }

private:
    const std::map<std::string, std::string>& v_;
};

// A linear search that keeps the first-seen order and drops later duplicates.
void addUnique(std::vector<std::string>& list, std::string value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// "dns_server_<n>_address_<m>" -> (n, m), for ordering by number.
std::optional<std::pair<long, long>> dnsServerIndex(std::string_view name) {
    constexpr std::string_view prefix = "dns_server_";
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto mid = name.find("_address_");
    if (mid == std::string_view::npos) return std::nullopt;
    const auto n = parseNumber(name.substr(0, mid));
    // 9 is the length of "_address_", so "dns_server_2_address_1" gives n from "2" and m from "1";
    // a non-numeric part on either side rejects the name.
    const auto m = parseNumber(name.substr(mid + 9));
    if (!n || !m) return std::nullopt;
    return std::make_pair(*n, *m);
}

}  // namespace

void PushReplyCollector::addOutputLine(std::string_view line) {
    const auto marker = line.find(kPushMarker);
    if (marker == std::string_view::npos) return;
    std::string_view message = line.substr(marker + kPushMarker.size());
    // The last quote on the line ends the message. Without one, the rest of the line is taken as
    // is.
    const auto quote = message.rfind('\'');
    if (quote != std::string_view::npos) message = message.substr(0, quote);
    constexpr std::string_view head = "PUSH_REPLY";
    // Control messages other than PUSH_REPLY leave the collected options untouched.
    if (message.substr(0, head.size()) != head) return;
    message.remove_prefix(head.size());

    // A new reply replaces the last complete one. After a continuation marker, the next message's
    // options are appended instead.
    if (complete_) options_.clear();
    bool more = false;
    while (!message.empty()) {
        // Each pass starts at the comma left in front of the next option. Trimming happens after
        // splitting, so empty fields such as ",," or ", ," are skipped.
        if (message.front() == ',') message.remove_prefix(1);
        const auto comma = message.find(',');
        const std::string_view option = trim(message.substr(0, comma));
        message = comma == std::string_view::npos ? std::string_view() : message.substr(comma);
        if (option.empty()) continue;
        // A session token is a secret: never kept.
        if (firstWord(option) == "auth-token") continue;
        if (firstWord(option) == "push-continuation") {
            const auto w = words(option);
            // Only "push-continuation 2" means more messages follow. "1" or a missing argument
            // marks this message as the last part.
            more = w.size() > 1 && w[1] == "2";
            continue;
        }
        options_.emplace_back(option);
    }
    // Set only after the whole message is read, so a reply without the marker completes the set.
    complete_ = !more;
}

std::vector<std::string> effectivePushedOptions(const std::vector<std::string>& pushed, const AcceptedProfile& profile) {
    static constexpr std::string_view kRouteOptions[] = {"route", "route-ipv6", "redirect-gateway", "redirect-private",
                                                         "dhcp-option", "dns", "block-outside-dns"};
    std::vector<std::string> out;
    for (const std::string& option : pushed) {
        bool keep = true;
        for (const PullFilter& filter : profile.pullFilters) {
            const std::string_view text = trim(filter.text);
            if (trim(option).substr(0, text.size()) == text) {
                keep = filter.action == PullFilter::Action::accept;
                break;
            }
        }
        if (keep && profile.routeNoPull) {
            const std::string name = firstWord(option);
            keep = std::find(std::begin(kRouteOptions), std::end(kRouteOptions), name) == std::end(kRouteOptions);
        }
        if (keep) out.push_back(option);
    }
    return out;
}

// Starts from the profile's redirect-gateway flags and ORs in each pushed redirect-gateway. A
// pushed option can add ipv4, ipv6 or local, but never clears a flag the profile set.
PacketTunnelNetworkSettings networkSettingsFromUpVariables(const std::map<std::string, std::string>& variables,
                                                           const AcceptedProfile& profile,
                                                           const std::vector<std::string>& pushed) {
    const Variables v(variables);
    PacketTunnelNetworkSettings settings;

    RedirectGatewayFlags redirect = profile.redirectGateway;
    for (const std::string& option : pushed) {
        std::vector<std::string> w = words(option);
        if (w.empty() || w.front() != "redirect-gateway") continue;
        w.erase(w.begin());
        const RedirectGatewayFlags pushedFlags = redirectGatewayFlags(w);
        redirect.ipv4 = redirect.ipv4 || pushedFlags.ipv4;
        redirect.ipv6 = redirect.ipv6 || pushedFlags.ipv6;
        redirect.local = redirect.local || pushedFlags.local;
    }

    // The server's address, with IPv4 preferred. It is empty when the variables name neither.
    const auto serverV4 = v.get("trusted_ip");
    const auto serverV6 = v.get("trusted_ip6");
    settings.tunnelRemoteAddress = serverV4 ? *serverV4 : serverV6 ? *serverV6 : std::string();

    // IPv4 settings exist only when ifconfig_local is set. A missing netmask defaults to a host
    // mask.
    if (const auto local = v.get("ifconfig_local")) {
        IPv4Settings ipv4;
        ipv4.addresses.push_back(*local);
        ipv4.subnetMasks.push_back(v.get("ifconfig_netmask").value_or("255.255.255.255"));
        std::vector<IPv4Route> routes;
        // Reads route_network_1, _2, ... until the first missing or empty one. Routes numbered
        // after a gap are never read.
        for (int i = 1;; ++i) {
            const std::string n = std::to_string(i);
            const auto network = v.get("route_network_" + n);
            if (!network) break;
            routes.push_back(IPv4Route{*network, v.get("route_netmask_" + n).value_or("255.255.255.255"),
                                       v.get("route_gateway_" + n)});
        }
        // The default route is appended after the explicit routes. includedRoutes stays unset when
        // there are no routes at all.
        if (redirect.ipv4) routes.push_back(IPv4Route::defaultRoute());
        if (!routes.empty()) ipv4.includedRoutes = std::move(routes);
        if (redirect.ipv4 && !redirect.local && serverV4) {
            std::optional<std::string> gateway = v.get("route_net_gateway");
            if (gateway == "0.0.0.0") gateway.reset();
            ipv4.excludedRoutes = std::vector<IPv4Route>{IPv4Route{*serverV4, "255.255.255.255", gateway}};
        }
        settings.ipv4Settings = std::move(ipv4);
    }

    if (const auto local = v.get("ifconfig_ipv6_local")) {
        IPv6Settings ipv6;
        ipv6.addresses.push_back(*local);
        // The prefix length falls back to 128 when it is missing, unparsable or outside 0..128:
        // "64" gives 64 and "200" gives 128.
        const auto bits = parseNumber(v.get("ifconfig_ipv6_netbits").value_or("128"));
        ipv6.networkPrefixLengths.push_back(static_cast<std::int32_t>(bits && *bits >= 0 && *bits <= 128 ? *bits : 128));
        std::vector<IPv6Route> routes;
        for (int i = 1;; ++i) {
            const std::string n = std::to_string(i);
            const auto network = v.get("route_ipv6_network_" + n);
            if (!network) break;
            // route_ipv6_network_N may carry "/len": "2001:db8::/32" gives address "2001:db8::"
            // and length 32. Without a slash the route is a /128, and substr(0, npos) keeps the
            // whole text.
            const auto slash = network->find('/');
            const auto length = slash == std::string::npos ? std::optional<long>(128) : parseNumber(std::string_view(*network).substr(slash + 1));
            routes.push_back(IPv6Route{network->substr(0, slash),
                                       static_cast<std::int32_t>(length && *length >= 0 && *length <= 128 ? *length : 128),
                                       v.get("route_ipv6_gateway_" + n)});
        }
        if (redirect.ipv6) routes.push_back(IPv6Route::defaultRoute());
        if (!routes.empty()) ipv6.includedRoutes = std::move(routes);
        // The same exclusion as for IPv4, here as a /128 with no gateway.
        if (redirect.ipv6 && !redirect.local && serverV6) {
            ipv6.excludedRoutes = std::vector<IPv6Route>{IPv6Route{*serverV6, 128, std::nullopt}};
        }
        settings.ipv6Settings = std::move(ipv6);
    }

    DNSSettings dns;
    std::vector<std::string> searchDomains;
    // foreign_option_N carries dhcp-option lines in order. Lines with fewer than three words or of
    // other kinds are skipped, and the series stops at the first missing index.
    for (int i = 1;; ++i) {
        const auto option = v.get("foreign_option_" + std::to_string(i));
        if (!option) break;
        const std::vector<std::string> w = words(*option);
        if (w.size() < 3 || w[0] != "dhcp-option") continue;
        if (w[1] == "DNS" || w[1] == "DNS6") addUnique(dns.servers, w[2]);
        else if (w[1] == "DOMAIN" || w[1] == "DOMAIN-SEARCH") addUnique(searchDomains, w[2]);
    }
    // The newer "dns" option reaches the up command as dns_* variables.
    std::vector<std::pair<std::pair<long, long>, std::string>> dnsServers;
    std::vector<std::pair<long, std::string>> dnsDomains;
    // The map iterates in name order, which puts "dns_server_10_..." before "dns_server_2_...".
    // Collecting the numeric indexes and sorting them restores numeric order.
    for (const auto& [name, value] : v.all()) {
        if (value.empty()) continue;
        if (const auto index = dnsServerIndex(name)) dnsServers.emplace_back(*index, value);
        constexpr std::string_view domainPrefix = "dns_search_domain_";
        if (name.rfind(domainPrefix, 0) == 0) {
            if (const auto n = parseNumber(std::string_view(name).substr(domainPrefix.size()))) dnsDomains.emplace_back(*n, value);
        }
    }
    std::sort(dnsServers.begin(), dnsServers.end());
    std::sort(dnsDomains.begin(), dnsDomains.end());
    for (auto& [index, value] : dnsServers) {
        // An address may carry a port ("192.0.2.1:53" or "[2001:db8::1]:53").
        std::string address = value;
        if (!address.empty() && address.front() == '[') address = address.substr(1, address.find(']') - 1);
        else if (std::count(address.begin(), address.end(), ':') == 1) address = address.substr(0, address.find(':'));
        addUnique(dns.servers, address);
    }
    for (auto& [index, value] : dnsDomains) addUnique(searchDomains, value);
    // DNS settings are set only when there is at least one server, so search domains alone are
    // dropped.
    if (!dns.servers.empty()) {
        if (!searchDomains.empty()) dns.searchDomains = std::move(searchDomains);
        settings.dnsSettings = std::move(dns);
    }

    if (const auto mtu = v.get("tun_mtu")) {
        // A non-numeric, zero or negative tun_mtu leaves the MTU unset.
        if (const auto value = parseNumber(*mtu); value && *value > 0) settings.mtu = *value;
    }
    return settings;
}

}  // namespace halvo
