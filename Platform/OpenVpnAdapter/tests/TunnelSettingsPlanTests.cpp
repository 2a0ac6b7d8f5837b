/*
 * Checks planTunnelSettings, which turns PacketTunnelNetworkSettings and a TunnelDevice into a
 * plan. The plan holds addresses, tunnel, excluded and blocked routes, an MTU and a DNS plan, all
 * compared as prefix texts. Bad input is refused with kTunnelSettingsInvalid, and the description
 * names the offending field in parentheses on one line. A missing device gets its own code. Other
 * tests cover isValidDomainName and IpPrefix network arithmetic.
 */
#include <gtest/gtest.h>

#include "Platform/OpenVpnAdapter/TunnelSettingsError.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsPlan.h"

namespace halvo {
namespace {

using Texts = std::vector<std::string>;

// Converts prefixes to text, keeping their order, so plans can be compared against string lists in
// the same order the plan produces.
Texts texts(const std::vector<IpPrefix>& prefixes) {
    Texts out;
    for (const IpPrefix& p : prefixes) out.push_back(p.text());
    return out;
}

// Sets a remote address and only IPv4 settings. The route lists default to empty vectors, which
// are present, not nullopt.
PacketTunnelNetworkSettings v4(Texts addresses, Texts masks, std::vector<IPv4Route> included = {},
                               std::vector<IPv4Route> excluded = {}) {
    PacketTunnelNetworkSettings s;
    s.tunnelRemoteAddress = "192.0.2.7";
    s.ipv4Settings = IPv4Settings{std::move(addresses), std::move(masks), std::move(included), std::move(excluded)};
    return s;
}

// The IPv6 version of v4: network prefix lengths are plain integers instead of masks.
PacketTunnelNetworkSettings v6(Texts addresses, std::vector<std::int32_t> lengths, std::vector<IPv6Route> included = {},
                               std::vector<IPv6Route> excluded = {}) {
    PacketTunnelNetworkSettings s;
    s.tunnelRemoteAddress = "3fff::7";
    s.ipv6Settings = IPv6Settings{std::move(addresses), std::move(lengths), std::move(included), std::move(excluded)};
    return s;
}

// Takes the settings by value, runs the change on that copy and returns it. This lets a case set
// the MTU or DNS inside a braced case list.
template <typename F>
PacketTunnelNetworkSettings with(PacketTunnelNetworkSettings s, F change) {
    change(s);
    return s;
}

// Every successful plan must return this exact device unchanged.
const TunnelDevice kDevice{"tun3", 9};

struct PlanCase {
    const char* name;
    PacketTunnelNetworkSettings settings;
    Texts addresses;
    Texts tunnelRoutes;
    Texts excludedRoutes;
    // mtu and dns default to nullopt, so a case that leaves them out expects the plan to have
    // none.
    std::optional<std::uint32_t> mtu = std::nullopt;
    std::optional<TunnelDnsPlan> dns = std::nullopt;
};

TEST(TunnelSettingsPlan, TurnsSettingsIntoChanges) {
    // An all-ones mask makes this a /32 host route to the remote address. It is used as the
    // excluded route that keeps server traffic out of the tunnel.
    const IPv4Route server{"192.0.2.7", "255.255.255.255", std::nullopt};
    const std::vector<PlanCase> cases = {
        {"address with its mask's length", v4({"10.8.0.2"}, {"255.255.255.0"}), {"10.8.0.2/24"}, {}, {}},
        {"a default route becomes two halves, its gateway ignored",
         v4({"10.8.0.2"}, {"255.255.255.0"}, {{"0.0.0.0", "0.0.0.0", "10.8.0.1"}}, {server}),
         {"10.8.0.2/24"}, {"0.0.0.0/1", "128.0.0.0/1"}, {"192.0.2.7/32"}},
        {"host bits of a destination are cut, duplicates dropped",
         v4({}, {}, {{"203.0.113.77", "255.255.255.0", std::nullopt}, {"203.0.113.0", "255.255.255.0", std::nullopt}}),
         {}, {"203.0.113.0/24"}, {}},
        {"IPv6 addresses, default and other routes",
         v6({"3fff:1::2"}, {64}, {IPv6Route::defaultRoute(), {"3fff:2::1", 48, "3fff:1::1"}}, {{"3fff::7", 128, std::nullopt}}),
         {"3fff:1::2/64"}, {"::/1", "8000::/1", "3fff:2::/48"}, {"3fff::7/128"}},
        {"MTU 68 without IPv6", with(v4({}, {}), [](auto& s) { s.mtu = 68; }), {}, {}, {}, 68u},
        {"MTU 1280 with IPv6", with(v6({}, {}), [](auto& s) { s.mtu = 1280; }), {}, {}, {}, 1280u},
        {"DNS servers get host routes unless excluded; every name by default",
         with(v4({}, {}, {}, {server}),
              [](auto& s) { s.dnsSettings = DNSSettings{{"10.8.0.1", "192.0.2.7", "3fff:0:0::53", "10.8.0.1"}, Texts{"corp.example"}, std::nullopt}; }),
         {}, {"10.8.0.1/32", "3fff::53/128"}, {"192.0.2.7/32"}, std::nullopt,
         TunnelDnsPlan{{"10.8.0.1", "192.0.2.7", "3fff::53"}, {"corp.example"}, {}}},
        {"a list holding an empty text matches every name",
         with(v4({}, {}), [](auto& s) { s.dnsSettings = DNSSettings{{"10.8.0.1"}, std::nullopt, Texts{""}}; }),
         {}, {"10.8.0.1/32"}, {}, std::nullopt, TunnelDnsPlan{{"10.8.0.1"}, {}, {}}},
        {"match domains are kept",
         with(v4({}, {}), [](auto& s) { s.dnsSettings = DNSSettings{{"10.8.0.1"}, std::nullopt, Texts{"corp.example", "lab.example."}}; }),
         {}, {"10.8.0.1/32"}, {}, std::nullopt, TunnelDnsPlan{{"10.8.0.1"}, {}, {"corp.example", "lab.example."}}},
        {"DNS without servers leaves the resolver alone",
         with(v4({}, {}), [](auto& s) { s.dnsSettings = DNSSettings{{}, Texts{"corp.example"}, std::nullopt}; }), {}, {}, {}},
    };
    // A case lists expected routes in order, so a change in ordering or deduplication fails here,
    // not just a change in content.
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = planTunnelSettings(c.settings, kDevice);
        // The error description is printed on failure, so a refused case shows why.
        ASSERT_TRUE(plan.ok()) << plan.error().description;
        EXPECT_EQ(plan->device, kDevice);
        EXPECT_EQ(texts(plan->addresses), c.addresses);
        EXPECT_EQ(texts(plan->tunnelRoutes), c.tunnelRoutes);
        EXPECT_EQ(texts(plan->excludedRoutes), c.excludedRoutes);
        EXPECT_EQ(plan->mtu, c.mtu);
        EXPECT_EQ(plan->dns, c.dns);
    }
}

struct RefusalCase {
    const char* name;
    PacketTunnelNetworkSettings settings;
    // Matched as "(field)", so it must be the exact path the planner reports, including the index.
    const char* field;  // named in the description
};

TEST(TunnelSettingsPlan, RefusesWhatCannotBeApplied) {
    const std::vector<RefusalCase> cases = {
        {"unparsable IPv4 address", v4({"10.8.0.300"}, {"255.255.255.0"}), "ipv4Settings.addresses[0]"},
        {"IPv6 text as IPv4 address", v4({"3fff::1"}, {"255.255.255.0"}), "ipv4Settings.addresses[0]"},
        {"unparsable mask", v4({"10.8.0.2"}, {"255.255.255"}), "ipv4Settings.subnetMasks[0]"},
        {"non-contiguous mask", v4({"10.8.0.2"}, {"255.0.255.0"}), "ipv4Settings.subnetMasks[0]"},
        {"more addresses than masks", v4({"10.8.0.2", "10.9.0.2"}, {"255.255.255.0"}), "ipv4Settings.subnetMasks"},
        {"bad route mask", v4({}, {}, {{"10.0.0.0", "255.0.0.255", std::nullopt}}), "ipv4Settings.includedRoutes[0].subnetMask"},
        {"bad excluded destination", v4({}, {}, {}, {{"server", "255.255.255.255", std::nullopt}}),
         "ipv4Settings.excludedRoutes[0].destinationAddress"},
        {"IPv6 prefix above 128", v6({"3fff::2"}, {129}), "ipv6Settings.addresses[0]"},
        {"negative IPv6 route prefix", v6({}, {}, {{"3fff::", -1, std::nullopt}}), "ipv6Settings.includedRoutes[0]"},
        {"IPv4 text as IPv6 address", v6({"10.8.0.2"}, {64}), "ipv6Settings.addresses[0]"},
        {"fewer IPv6 lengths than addresses", v6({"3fff::2"}, {}), "ipv6Settings.networkPrefixLengths"},
        {"bad excluded IPv6", v6({}, {}, {}, {{"3fff::zz", 128, std::nullopt}}), "ipv6Settings.excludedRoutes[0]"},
        {"MTU below 68", with(v4({}, {}), [](auto& s) { s.mtu = 67; }), "mtu"},
        {"MTU below 1280 with IPv6", with(v6({}, {}), [](auto& s) { s.mtu = 1279; }), "mtu"},
        {"MTU above 65535", with(v4({}, {}), [](auto& s) { s.mtu = 65536; }), "mtu"},
        {"DNS server by name", with(v4({}, {}), [](auto& s) { s.dnsSettings = DNSSettings{{"ns.example"}, {}, {}}; }),
         "dnsSettings.servers[0]"},
        {"DNS server with a scope", with(v4({}, {}), [](auto& s) { s.dnsSettings = DNSSettings{{"fe80::1%eth0"}, {}, {}}; }),
         "dnsSettings.servers[0]"},
        {"search domain with a line break",
         with(v4({}, {}), [](auto& s) { s.dnsSettings = DNSSettings{{"10.8.0.1"}, Texts{"a.example\nnameserver 1.2.3.4"}, {}}; }),
         "dnsSettings.searchDomains[0]"},
        {"match domain with a blank",
         with(v4({}, {}), [](auto& s) { s.dnsSettings = DNSSettings{{"10.8.0.1"}, {}, Texts{"ok.example", "a b"}}; }),
         "dnsSettings.matchDomains[1]"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = planTunnelSettings(c.settings, kDevice);
        ASSERT_FALSE(plan.ok());
        EXPECT_EQ(plan.error().domain, kTunnelSettingsErrorDomain);
        EXPECT_EQ(plan.error().code, kTunnelSettingsInvalid);
        // The field path is wrapped in parentheses so that one path cannot match inside a longer
        // one.
        EXPECT_NE(plan.error().description.find(std::string("(") + c.field + ")"), std::string::npos) << plan.error().description;
        // The description must stay on one line, even when the input holds a line break, as in the
        // search domain case.
        EXPECT_EQ(plan.error().description.find('\n'), std::string::npos);
    }
}

TEST(TunnelSettingsPlan, NeedsAUsableDevice) {
    const auto settings = v4({"10.8.0.2"}, {"255.255.255.0"});
    // No device at all gets kTunnelSettingsNoDevice. Each bad name below gets
    // kTunnelSettingsInvalid instead.
    auto none = planTunnelSettings(settings, std::nullopt);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code, kTunnelSettingsNoDevice);
    // Refused names include one starting with a dash, ones with a shell separator, a slash or a
    // space, and one exactly 16 bytes long.
    for (const char* name : {"", "-x", "tun0;ls", "a/b", "sixteen-chars-xx", "tun 0"}) {
        SCOPED_TRACE(name);
        auto plan = planTunnelSettings(settings, TunnelDevice{name, 4});
        ASSERT_FALSE(plan.ok());
        EXPECT_EQ(plan.error().code, kTunnelSettingsInvalid);
    }
}

TEST(TunnelSettingsPlan, DomainNames) {
    // Accepted names include a trailing root dot, underscore labels, an inner hyphen and upper
    // case.
    for (const char* good : {"example", "corp.example", "corp.example.", "_ldap._tcp.example", "x-1.example", "A.B"}) {
        EXPECT_TRUE(isValidDomainName(good)) << good;
    }
    // A 64-byte label and a 254-byte name are each one past a limit, so both must be refused.
    const std::string longLabel(64, 'a');
    for (const std::string& bad : {std::string(""), std::string("."), std::string("a..b"), std::string("-a.example"),
                                  std::string("~corp"), std::string("a b"), std::string("a\nb"), std::string("é.example"),
                                  longLabel + ".example", std::string(254, 'a')}) {
        EXPECT_FALSE(isValidDomainName(bad)) << bad;
    }
}

TEST(TunnelSettingsPlan, PrefixArithmetic) {
    const auto p = IpPrefix::parse("10.1.2.3", 20);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->network().text(), "10.1.0.0/20");
    EXPECT_TRUE(p->network().covers(*IpPrefix::parse("10.1.15.255", 32)));
    EXPECT_FALSE(p->network().covers(*IpPrefix::parse("10.1.16.0", 32)));
    // An IPv4-mapped IPv6 address is never covered by an IPv4 prefix, because the families are
    // compared before the bits.
    EXPECT_FALSE(p->network().covers(*IpPrefix::parse("::ffff:10.1.2.3", 128)));
    // The first 32 bits are 3fff:0001, and bit 33 is the top bit of 0002, which is 0, so the
    // network is 3fff:1::/33.
    EXPECT_EQ(IpPrefix::parse("3fff:1:2:3::9", 33)->network().text(), "3fff:1::/33");
    EXPECT_FALSE(IpPrefix::parse("10.1.2.3", 33));
}

TEST(TunnelSettingsPlan, BlockedFamiliesBecomeUnreachableHalvesUnlessCarried) {
    const TunnelDevice device{"tun0", 5};
    PacketTunnelNetworkSettings s;
    s.ipv4Settings = IPv4Settings{{"10.8.0.2"}, {"255.255.255.0"}, std::nullopt, std::nullopt};
    // IPv6 has no settings, so its blocked routes are the two /1 halves. IPv4 is dropped from
    // blocking, and since it has no included routes, there are no tunnel routes.
    s.blockedAddressFamilies = std::vector<std::string>{"IPv6", "IPv4"};  // IPv4 has an address: carried
    auto plan = planTunnelSettings(s, device);
    ASSERT_TRUE(plan) << plan.error().description;
    ASSERT_EQ(plan->blockedRoutes.size(), 2u);
    EXPECT_EQ(plan->blockedRoutes[0].text(), "::/1");
    EXPECT_EQ(plan->blockedRoutes[1].text(), "8000::/1");
    EXPECT_TRUE(plan->tunnelRoutes.empty());

    // An unknown family name is refused, and the description names its index.
    s.blockedAddressFamilies = std::vector<std::string>{"IPX"};
    auto refused = planTunnelSettings(s, device);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, kTunnelSettingsInvalid);
    EXPECT_NE(refused.error().description.find("blockedAddressFamilies[0]"), std::string::npos);
}

}  // namespace
}  // namespace halvo
