/*
 * Tests for turning openvpn daemon output into tunnel settings. PushReplyCollector reads log lines
 * and keeps the options of the latest PUSH_REPLY. effectivePushedOptions filters those options
 * through the profile's pull filters and route-nopull. networkSettingsFromUpVariables combines the
 * environment given to the up command, the profile and the pushed options into
 * PacketTunnelNetworkSettings. Most cases start from one captured variable set and its matching
 * push line.
 */
#include "Platform/OpenVpnAdapter/DaemonNetworkSettings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace halvo {
namespace {

// What openvpn 2.6 gave its up command for a subnet-topology server pushing
// a TEST-NET route, an IPv6 route and a DNS server.
std::map<std::string, std::string> upVariables() {
    return {
        {"dev", "tun0"},
        {"foreign_option_1", "dhcp-option DNS 10.214.0.1"},
        {"ifconfig_ipv6_local", "fd00:214::1000"},
        {"ifconfig_ipv6_netbits", "64"},
        {"ifconfig_ipv6_remote", "fd00:214::1"},
        {"ifconfig_local", "10.214.0.2"},
        {"ifconfig_netmask", "255.255.255.0"},
        {"route_gateway_1", "10.214.0.1"},
        {"route_ipv6_gateway_1", "fd00:214::1"},
        {"route_ipv6_network_1", "2001:db8:1::/48"},
        {"route_net_gateway", "0.0.0.0"},
        {"route_netmask_1", "255.255.255.0"},
        {"route_network_1", "203.0.113.0"},
        {"route_vpn_gateway", "10.214.0.1"},
        {"trusted_ip", "10.213.0.1"},
        {"trusted_port", "1194"},
        {"tun_mtu", "1500"},
    };
}

// The timestamp comes before "PUSH:". The text between "PUSH_REPLY," and the closing quote splits
// on commas into 15 options, with redirect-gateway def1 at index 1 and tun-mtu 1500 at index 14.
const char* kPushLine =
    "2026-12-16 12:05:10 PUSH: Received control message: 'PUSH_REPLY,route 203.0.113.0 255.255.255.0,"
    "redirect-gateway def1,dhcp-option DNS 10.214.0.1,route-ipv6 2001:db8:1::/48,tun-ipv6,route-gateway "
    "10.214.0.1,topology subnet,ping 2,ping-restart 6,ifconfig-ipv6 fd00:214::1000/64 fd00:214::1,ifconfig "
    "10.214.0.2 255.255.255.0,peer-id 0,cipher AES-256-GCM,protocol-flags cc-exit tls-ekm dyn-tls-crypt,tun-mtu 1500'";

TEST(PushReplyCollectorTest, KeepsTheOptionsOfTheLatestReply) {
    PushReplyCollector collector;
    // A line with no PUSH_REPLY leaves the options empty.
    collector.addOutputLine("2026-12-16 12:05:10 TLS: Initial packet from [AF_INET]10.213.0.1:1194");
    EXPECT_TRUE(collector.options().empty());
    collector.addOutputLine(kPushLine);
    ASSERT_EQ(collector.options().size(), 15u);
    EXPECT_EQ(collector.options()[1], "redirect-gateway def1");
    EXPECT_EQ(collector.options()[14], "tun-mtu 1500");

    // A reply continued over two messages, then a later reply on reconnection.
    collector.addOutputLine("PUSH: Received control message: 'PUSH_REPLY,route 192.0.2.0 255.255.255.0,push-continuation 2'");
    // Continuation 2 says more follows and 1 marks the last part; the two parts join in arrival
    // order.
    collector.addOutputLine("PUSH: Received control message: 'PUSH_REPLY,redirect-gateway def1,push-continuation 1'");
    EXPECT_EQ(collector.options(), (std::vector<std::string>{"route 192.0.2.0 255.255.255.0", "redirect-gateway def1"}));
    // A new complete reply replaces the earlier list, and auth-token is missing from what is kept.
    collector.addOutputLine("PUSH: Received control message: 'PUSH_REPLY,ping 10,auth-token SESS_ID_secret'");
    EXPECT_EQ(collector.options(), (std::vector<std::string>{"ping 10"}));
    // A control message that is not a PUSH_REPLY leaves the last options as they were.
    collector.addOutputLine("PUSH: Received control message: 'AUTH_FAILED'");
    EXPECT_EQ(collector.options(), (std::vector<std::string>{"ping 10"}));
}

TEST(EffectivePushedOptionsTest, AppliesPullFiltersFirstMatchAndRouteNoPull) {
    const std::vector<std::string> pushed = {"route 10.1.0.0 255.255.0.0", "route 203.0.113.0 255.255.255.0",
                                             "redirect-gateway def1", "dhcp-option DNS 10.0.0.1", "ping 10"};
    AcceptedProfile profile;
    profile.pullFilters = {{PullFilter::Action::accept, "route 10.1."},
                           {PullFilter::Action::ignore, "route"},
                           {PullFilter::Action::reject, "redirect-gateway"}};
    EXPECT_EQ(effectivePushedOptions(pushed, profile),
              (std::vector<std::string>{"route 10.1.0.0 255.255.0.0", "dhcp-option DNS 10.0.0.1", "ping 10"}));

    AcceptedProfile noPull;
    // route-nopull drops the routes, redirect-gateway and dhcp-option alike, leaving only ping 10.
    noPull.routeNoPull = true;
    EXPECT_EQ(effectivePushedOptions(pushed, noPull), (std::vector<std::string>{"ping 10"}));
}

TEST(NetworkSettingsFromUpVariablesTest, PushedRedirectGatewayRoutesEverythingButTheServer) {
    PushReplyCollector collector;
    collector.addOutputLine(kPushLine);
    // The pushed def1 appends a default route after the pushed route. trusted_ip becomes a /32
    // excluded route, and route_gateway_1 is the gateway of the included route.
    const auto settings = networkSettingsFromUpVariables(upVariables(), AcceptedProfile{}, collector.options());

    EXPECT_EQ(settings.tunnelRemoteAddress, "10.213.0.1");
    ASSERT_TRUE(settings.ipv4Settings);
    EXPECT_EQ(settings.ipv4Settings->addresses, std::vector<std::string>{"10.214.0.2"});
    EXPECT_EQ(settings.ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.255.0"});
    EXPECT_EQ(settings.ipv4Settings->includedRoutes,
              (std::vector<IPv4Route>{{"203.0.113.0", "255.255.255.0", "10.214.0.1"}, IPv4Route::defaultRoute()}));
    // The namespace had no default gateway (0.0.0.0): no gateway for the host route.
    EXPECT_EQ(settings.ipv4Settings->excludedRoutes,
              (std::vector<IPv4Route>{{"10.213.0.1", "255.255.255.255", std::nullopt}}));
    ASSERT_TRUE(settings.ipv6Settings);
    EXPECT_EQ(settings.ipv6Settings->addresses, std::vector<std::string>{"fd00:214::1000"});
    EXPECT_EQ(settings.ipv6Settings->networkPrefixLengths, std::vector<std::int32_t>{64});
    // route_ipv6_network_1 splits into 2001:db8:1:: and 48, with route_ipv6_gateway_1 as gateway;
    // there is no IPv6 exclusion because no trusted_ip6 is set.
    EXPECT_EQ(settings.ipv6Settings->includedRoutes, (std::vector<IPv6Route>{{"2001:db8:1::", 48, "fd00:214::1"}}));
    EXPECT_FALSE(settings.ipv6Settings->excludedRoutes);
    ASSERT_TRUE(settings.dnsSettings);
    EXPECT_EQ(settings.dnsSettings->servers, std::vector<std::string>{"10.214.0.1"});
    EXPECT_FALSE(settings.dnsSettings->searchDomains);
    EXPECT_FALSE(settings.dnsSettings->matchDomains);  // the provider decides
    EXPECT_EQ(settings.mtu, 1500);
}

TEST(NetworkSettingsFromUpVariablesTest, WithoutRedirectOnlyThePushedRoutes) {
    // With only route-gateway pushed, the route comes from route_network_1 and route_netmask_1,
    // with no default route and no exclusion.
    const auto settings = networkSettingsFromUpVariables(upVariables(), AcceptedProfile{}, {"route-gateway 10.214.0.1"});
    ASSERT_TRUE(settings.ipv4Settings);
    EXPECT_EQ(settings.ipv4Settings->includedRoutes,
              (std::vector<IPv4Route>{{"203.0.113.0", "255.255.255.0", "10.214.0.1"}}));
    EXPECT_FALSE(settings.ipv4Settings->excludedRoutes);
}

TEST(NetworkSettingsFromUpVariablesTest, RedirectFlagsFromProfileAndPush) {
    auto variables = upVariables();
    variables["trusted_ip6"] = "2001:db8::53";
    variables["route_net_gateway"] = "192.168.1.1";

    AcceptedProfile local;
    // The profile's own flags apply even when nothing is pushed; the default route still goes
    // last.
    local.redirectGateway = RedirectGatewayFlags{true, false, true};
    auto settings = networkSettingsFromUpVariables(variables, local, {});
    EXPECT_EQ(settings.ipv4Settings->includedRoutes->back(), IPv4Route::defaultRoute());
    EXPECT_FALSE(settings.ipv4Settings->excludedRoutes);  // "local": the server is on our link

    // "ipv6 !ipv4" adds only the IPv6 default route, so IPv4 keeps its single pushed route, and
    // trusted_ip6 becomes a /128 exclusion with no gateway.
    settings = networkSettingsFromUpVariables(variables, AcceptedProfile{}, {"redirect-gateway ipv6 !ipv4"});
    EXPECT_EQ(settings.ipv4Settings->includedRoutes->size(), 1u);
    EXPECT_EQ(settings.ipv6Settings->includedRoutes->back(), IPv6Route::defaultRoute());
    EXPECT_EQ(settings.ipv6Settings->excludedRoutes, (std::vector<IPv6Route>{{"2001:db8::53", 128, std::nullopt}}));

    settings = networkSettingsFromUpVariables(variables, AcceptedProfile{}, {"redirect-gateway def1"});
    EXPECT_EQ(settings.ipv4Settings->excludedRoutes,
              (std::vector<IPv4Route>{{"10.213.0.1", "255.255.255.255", "192.168.1.1"}}));
}

TEST(NetworkSettingsFromUpVariablesTest, PointToPointDnsVariablesAndMissingParts) {
    // Point-to-point: with ifconfig_remote and no netmask, the mask becomes 255.255.255.255. With
    // no trusted_ip the remote address is empty, with no IPv6 variables there are no ipv6Settings,
    // and with no tun_mtu there is no mtu.
    std::map<std::string, std::string> variables = {
        {"dev", "tun1"},
        {"ifconfig_local", "10.8.0.6"},
        {"ifconfig_remote", "10.8.0.5"},
        {"foreign_option_1", "dhcp-option DOMAIN corp.example"},
        {"foreign_option_2", "dhcp-option DNS6 2001:db8::1"},
        {"foreign_option_3", "dhcp-option DNS 10.8.0.1"},
        {"foreign_option_5", "dhcp-option DNS 10.8.0.99"},  // after a gap: not read
        {"dns_server_2_address_1", "192.0.2.2:5353"},
        {"dns_server_10_address_1", "[2001:db8::10]:53"},
        {"dns_server_1_address_1", "10.8.0.1"},
        {"dns_search_domain_1", "lab.example"},
    };
    const auto settings = networkSettingsFromUpVariables(variables, AcceptedProfile{}, {});
    EXPECT_EQ(settings.tunnelRemoteAddress, "");
    EXPECT_EQ(settings.ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.255.255"});
    EXPECT_FALSE(settings.ipv4Settings->includedRoutes);
    EXPECT_FALSE(settings.ipv6Settings);
    ASSERT_TRUE(settings.dnsSettings);
    EXPECT_EQ(settings.dnsSettings->servers,
              (std::vector<std::string>{"2001:db8::1", "10.8.0.1", "192.0.2.2", "2001:db8::10"}));
    // The DOMAIN option comes before dns_search_domain_1.
    EXPECT_EQ(settings.dnsSettings->searchDomains, (std::vector<std::string>{"corp.example", "lab.example"}));
    EXPECT_FALSE(settings.mtu);
}

}  // namespace
}  // namespace halvo
