/*
 * Tests how CoreNetworkSettingsBuilder gathers the core's calls into one
 * PacketTunnelNetworkSettings. The cases cover a redirected default route with the server held
 * outside the tunnel, a server of the other family, values a request cannot carry, reset, the
 * prefix-to-mask table and which address families end up blocked.
 */
#include <gtest/gtest.h>

#include "Platform/OpenVpnAdapter/CoreNetworkSettingsBuilder.h"

namespace halvo {
namespace {

TEST(CoreNetworkSettingsBuilderTest, ACoreSessionBecomesOneRequestWithTheServerKeptOutside) {
    // What the core asks for against the test server: address, pushed route,
    // redirect-gateway def1, DNS and MTU.
    CoreNetworkSettingsBuilder builder;
    builder.reset();
    ASSERT_TRUE(builder.setRemoteAddress("198.51.100.1", false));
    ASSERT_TRUE(builder.addAddress("10.89.0.2", 24, false));
    ASSERT_TRUE(builder.addRoute("203.0.113.0", 24, false));
    // Rerouting IPv4 puts the IPv4 default route into the included routes and the remote address
    // into the excluded routes.
    builder.rerouteGateway(true, false);
    builder.setDns({"192.0.2.53"}, {"example.test"});
    ASSERT_TRUE(builder.setMtu(1500));

    const PacketTunnelNetworkSettings s = builder.settings();
    EXPECT_EQ(s.tunnelRemoteAddress, "198.51.100.1");
    EXPECT_EQ(s.mtu, 1500);
    ASSERT_TRUE(s.ipv4Settings);
    EXPECT_EQ(s.ipv4Settings->addresses, std::vector<std::string>{"10.89.0.2"});
    EXPECT_EQ(s.ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.255.0"});
    const std::vector<IPv4Route> included = {IPv4Route::defaultRoute(), {"203.0.113.0", "255.255.255.0", std::nullopt}};
    EXPECT_EQ(s.ipv4Settings->includedRoutes, included);
    const std::vector<IPv4Route> excluded = {{"198.51.100.1", "255.255.255.255", std::nullopt}};
    EXPECT_EQ(s.ipv4Settings->excludedRoutes, excluded);
    // No IPv6 address or route was given, so no IPv6 settings are made at all.
    EXPECT_FALSE(s.ipv6Settings);
    ASSERT_TRUE(s.dnsSettings);
    EXPECT_EQ(s.dnsSettings->servers, std::vector<std::string>{"192.0.2.53"});
    EXPECT_EQ(s.dnsSettings->searchDomains, std::vector<std::string>{"example.test"});
}

TEST(CoreNetworkSettingsBuilderTest, IPv6SessionAndAServerOfTheOtherFamily) {
    CoreNetworkSettingsBuilder builder;
    ASSERT_TRUE(builder.setRemoteAddress("198.51.100.1", false));
    ASSERT_TRUE(builder.addAddress("fd00::2", 64, true));
    ASSERT_TRUE(builder.excludeRoute("fd00:1::", 48, true));
    builder.rerouteGateway(false, true);
    const PacketTunnelNetworkSettings s = builder.settings();
    ASSERT_TRUE(s.ipv6Settings);
    EXPECT_EQ(s.ipv6Settings->addresses, std::vector<std::string>{"fd00::2"});
    EXPECT_EQ(s.ipv6Settings->networkPrefixLengths, std::vector<std::int32_t>{64});
    EXPECT_EQ(s.ipv6Settings->includedRoutes, std::vector<IPv6Route>{IPv6Route::defaultRoute()});
    // An IPv6 route keeps its prefix length as a number, where IPv4 routes carry a dotted mask.
    EXPECT_EQ(s.ipv6Settings->excludedRoutes, (std::vector<IPv6Route>{{"fd00:1::", 48, std::nullopt}}));
    // The IPv4 server still gets its host route outside the tunnel.
    ASSERT_TRUE(s.ipv4Settings);
    // The IPv4 settings exist only to hold the server's host route: they have no addresses, and
    // the included routes are absent rather than empty.
    EXPECT_TRUE(s.ipv4Settings->addresses.empty());
    EXPECT_FALSE(s.ipv4Settings->includedRoutes);
    EXPECT_EQ(s.ipv4Settings->excludedRoutes,
              (std::vector<IPv4Route>{{"198.51.100.1", "255.255.255.255", std::nullopt}}));
    EXPECT_FALSE(s.dnsSettings);
    // setDns and setMtu were never called, so both stay unset.
    EXPECT_FALSE(s.mtu);
}

TEST(CoreNetworkSettingsBuilderTest, RefusesWhatARequestCannotCarryAndResetForgets) {
    CoreNetworkSettingsBuilder builder;
    // Lengths outside 0..32 for IPv4 and 0..128 for IPv6 are refused, as are host names and texts
    // of the wrong family.
    EXPECT_FALSE(builder.addAddress("10.0.0.1", 33, false));
    EXPECT_FALSE(builder.addAddress("10.0.0.1", -1, false));
    EXPECT_FALSE(builder.addRoute("fd00::", 129, true));
    EXPECT_FALSE(builder.addRoute("vpn.example", 24, false));
    EXPECT_FALSE(builder.excludeRoute("10.0.0.0", 8, true));  // an IPv4 text as IPv6
    EXPECT_FALSE(builder.setRemoteAddress("server.example", false));
    // An MTU of 0 is refused.
    EXPECT_FALSE(builder.setMtu(0));
    ASSERT_TRUE(builder.addAddress("10.0.0.2", 24, false));
    builder.reset();
    // After reset the settings equal a default-constructed value, even though an address had been
    // accepted.
    EXPECT_EQ(builder.settings(), PacketTunnelNetworkSettings{});
}

TEST(CoreNetworkSettingsBuilderTest, MasksForPrefixes) {
    // Each length becomes that many leading one bits: 23 gives 255.255.254.0. 33 and -1 give none.
    const std::vector<std::pair<int, std::optional<std::string>>> table = {
        {0, "0.0.0.0"},          {1, "128.0.0.0"},        {8, "255.0.0.0"},  {23, "255.255.254.0"},
        {31, "255.255.255.254"}, {32, "255.255.255.255"}, {33, std::nullopt}, {-1, std::nullopt},
    };
    for (const auto& [prefix, mask] : table) EXPECT_EQ(ipv4MaskForPrefix(prefix), mask) << prefix;
}

TEST(CoreNetworkSettingsBuilderTest, FamiliesTheTunnelDoesNotCarryAreBlockedWhenAskedOrRedirected) {
    struct Case {
        const char* name;
        // Whether the session has an IPv4 and an IPv6 tunnel address.
        bool address4, address6;
        bool reroute4, reroute6;      // what the core reroutes (families it carries)
        bool requested4, requested6;  // what redirect-gateway asked for
        bool allow4, allow6;
        // The expected blockedAddressFamilies: none when no family is blocked.
        std::optional<std::vector<std::string>> blocked;
    };
    using V = std::vector<std::string>;
    // A family gets blocked only when the tunnel has no address of that family, and either a
    // redirect of it was requested or it is not allowed. So "block-ipv6" on a tunnel with an IPv6
    // address blocks nothing, and in the last case only IPv6 is blocked because the tunnel carries
    // IPv4.
    const std::vector<Case> cases = {
        {"split tunnel, IPv4 only", true, false, false, false, false, false, true, true, std::nullopt},
        {"redirect-gateway def1, IPv4 only", true, false, true, false, true, false, true, true, V{"IPv6"}},
        {"redirect-gateway ipv6 without an IPv6 address", true, false, true, false, true, true, true, true, V{"IPv6"}},
        {"block-ipv6 on a split tunnel", true, false, false, false, false, false, true, false, V{"IPv6"}},
        {"block-ipv6 ignored: the tunnel carries IPv6", true, true, false, false, false, false, true, false, std::nullopt},
        {"both families redirected", true, true, true, true, true, true, true, true, std::nullopt},
        {"IPv6 only, redirected", false, true, false, true, false, true, true, true, V{"IPv4"}},
        {"block-ipv4 and block-ipv6 on an IPv4 tunnel", true, false, false, false, false, false, false, false, V{"IPv6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreNetworkSettingsBuilder builder;
        builder.reset();
        ASSERT_TRUE(builder.setRemoteAddress("198.51.100.1", false));
        if (c.address4) {
            ASSERT_TRUE(builder.addAddress("10.89.0.2", 24, false));
        }
        if (c.address6) {
            ASSERT_TRUE(builder.addAddress("fd00::2", 64, true));
        }
        builder.rerouteGateway(c.reroute4, c.reroute6);
        builder.setRedirectRequested(c.requested4, c.requested6);
        // The first argument selects IPv6: false means IPv4.
        builder.setAllowFamily(false, c.allow4);
        builder.setAllowFamily(true, c.allow6);
        EXPECT_EQ(builder.settings().blockedAddressFamilies, c.blocked);
        // A new request starts without the old one's blocking.
        builder.reset();
        EXPECT_FALSE(builder.settings().blockedAddressFamilies);
    }
}

}  // namespace
}  // namespace halvo
