// The route tracer on a real network stack, inside namespaces the tests make
// and remove: nothing leaves them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "App/AtlasExplorer/AtlasTrace.h"
#include "App/AtlasExplorer/tests/CountryFixture.h"
#include "Platform/Sockets/LinuxSocketApi.h"
#include "Platform/Sockets/tests/NetworkNamespace.h"

namespace halvo {
namespace {

using testing::NetworkNamespace;

// Returns the address in network byte order, as `inet_pton` writes it, so it compares directly
// with the `address` fields of `AtlasTrace::Interface` and the uplink. The result of `inet_pton`
// is not checked, so only well-formed literals belong here.
std::uint32_t traceIpv4(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

using PingGroups = NetworkNamespace::PingGroups;

// The trace runs with the client's ping group range widened (datagram
// socket) and as a stock kernel has it (raw socket, as root).
class AtlasTraceRouteTest : public ::testing::TestWithParam<PingGroups> {};

// Builds a chain of four namespaces (client, r1, a silent r2, target) and expects three hops: r1
// answers, r2 shows up as an empty hop, and the target answers at TTL 3.
TEST_P(AtlasTraceRouteTest, TracesAcrossTwoRoutersWithASilentOneBetween) {
    if (auto why = testing::networkNamespacesUnavailable()) GTEST_SKIP() << *why;
    auto client = NetworkNamespace::create("tc", GetParam());
    auto first = NetworkNamespace::create("r1");
    auto silent = NetworkNamespace::create("r2");
    auto target = NetworkNamespace::create("tt");
    ASSERT_TRUE(client && first && silent && target);
    ASSERT_TRUE(testing::linkNamespaces(*client, "c0", "198.51.100.2/24", *first, "a0", "198.51.100.1/24"));
    ASSERT_TRUE(testing::linkNamespaces(*first, "a1", "10.20.0.1/24", *silent, "b0", "10.20.0.2/24"));
    ASSERT_TRUE(testing::linkNamespaces(*silent, "b1", "10.30.0.1/24", *target, "t0", "10.30.0.2/24"));
    // The traced address sits on the target's loopback as a /32, so the client can reach it only
    // through the routers, never as a neighbour on a link.
    ASSERT_TRUE(target->ip("addr add 203.0.113.9/32 dev lo"));
    // Forwarding lets each router pass the probes on. A zero `icmp_ratelimit` keeps the kernel
    // from suppressing ICMP answers to probes sent in quick succession.
    for (auto* router : {first.get(), silent.get()}) {
        ASSERT_TRUE(router->sysctl("net/ipv4/ip_forward", "1"));
        ASSERT_TRUE(router->sysctl("net/ipv4/icmp_ratelimit", "0"));
    }
    ASSERT_TRUE(client->ip("route add default via 198.51.100.1"));
    ASSERT_TRUE(first->ip("route add default via 10.20.0.2"));
    ASSERT_TRUE(silent->ip("route add default via 10.30.0.2"));
    // r2's default route points towards the target, so without this route the answers from the
    // target could not get back to the client's subnet.
    ASSERT_TRUE(silent->ip("route add 198.51.100.0/24 via 10.20.0.1"));
    ASSERT_TRUE(target->ip("route add default via 10.30.0.1"));
    // The middle router forwards but never answers: what it sends itself is dropped.
    ASSERT_TRUE(silent->ip("rule add iif lo lookup 100"));
    // `iif lo` matches only packets r2 sends itself, so its own ICMP errors fall into the
    // blackhole in table 100, while forwarded packets still use the main table.
    ASSERT_TRUE(silent->ip("route add blackhole default table 100"));

    // Country index by first octet: 198 gives 2 and 203 gives 1. The checks below expect these to
    // read back as "US" and "AU".
    testing::CountryFixture countries([](int octet) -> std::uint8_t { return octet == 198 ? 2 : octet == 203 ? 1 : 0; });

    // Every socket opened from here to the end of the scope lives in the client namespace.
    NetworkNamespace::Inside inside(*client);
    ASSERT_TRUE(inside.entered());
    // A datagram ICMP socket opens only when the ping group range is widened. With the kernel
    // default the trace must fall back to a raw socket.
    EXPECT_EQ(static_cast<bool>(LinuxSocketApi().openIcmpDatagram()), GetParam() == PingGroups::everyone);
    const auto uplink = AtlasTrace::uplink("203.0.113.9");
    ASSERT_TRUE(uplink);
    EXPECT_EQ(uplink->address, traceIpv4("198.51.100.2"));
    LinuxSocketApi api;
    EXPECT_EQ(uplink->index, api.interfaceIndex("c0"));

    const auto result = AtlasTrace::measure("203.0.113.9", *uplink, 30, [] { return false; },
                                            AtlasTrace::Environment{api, [&] { return countries.load(); }});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->reached);
    // Exactly three entries: the trace stops at the first echo reply, and hop 2 is the silent
    // router.
    ASSERT_EQ(result->hops.size(), 3u);
    EXPECT_EQ(result->hops[0].address, "198.51.100.1");
    ASSERT_TRUE(result->hops[0].location);
    EXPECT_EQ(result->hops[0].location->countryCode, "US");
    EXPECT_EQ(result->hops[1], (AtlasTrace::Hop{2, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(result->hops[2].address, "203.0.113.9");
    ASSERT_TRUE(result->hops[2].location);
    EXPECT_EQ(result->hops[2].location->countryCode, "AU");
    // The answer arrives well inside the 600 ms that one TTL's wait is given.
    EXPECT_LT(*result->hops[2].milliseconds, 600);
}

// Runs the route test once for each ping group setting, with readable suffixes in the test names.
INSTANTIATE_TEST_SUITE_P(PingGroupRange, AtlasTraceRouteTest,
                         ::testing::Values(PingGroups::everyone, PingGroups::kernelDefault),
                         [](const auto& info) {
                             return info.param == PingGroups::everyone ? "Widened" : "KernelDefault";
                         });

TEST(AtlasTraceNetworkTest, MatchPrefersATunnelInterfaceWhenAsked) {
    if (auto why = testing::networkNamespacesUnavailable()) GTEST_SKIP() << *why;
    auto ns = NetworkNamespace::create("tun");
    ASSERT_TRUE(ns);
    ASSERT_TRUE(ns->ip("link add e0 type veth peer name e1"));
    ASSERT_TRUE(ns->ip("addr add 10.8.0.2/24 dev e0"));
    ASSERT_TRUE(ns->ip("addr add 10.9.0.2/24 dev e1"));
    ASSERT_TRUE(ns->ip("tuntap add dev utun3 mode tun"));
    ASSERT_TRUE(ns->ip("addr add 10.8.0.2/32 dev utun3"));

    NetworkNamespace::Inside inside(*ns);
    ASSERT_TRUE(inside.entered());
    LinuxSocketApi api;
    const auto tunnel = AtlasTrace::Interface::match(traceIpv4("10.8.0.2"), true);
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->index, api.interfaceIndex("utun3"));
    const auto any = AtlasTrace::Interface::match(traceIpv4("10.8.0.2"), false);
    ASSERT_TRUE(any);
    // Without the tunnel preference, either holder of the shared address is an acceptable match.
    EXPECT_TRUE(any->index == api.interfaceIndex("e0") || any->index == api.interfaceIndex("utun3"));
    EXPECT_FALSE(AtlasTrace::Interface::match(traceIpv4("10.9.0.2"), true));  // held by Ethernet alone
    EXPECT_EQ(AtlasTrace::Interface::match(traceIpv4("10.9.0.2"), false)->index, api.interfaceIndex("e1"));
}

// A fresh namespace has no route to the target, so no interface can be picked.
TEST(AtlasTraceNetworkTest, NoRouteMeansNoUplink) {
    if (auto why = testing::networkNamespacesUnavailable()) GTEST_SKIP() << *why;
    auto ns = NetworkNamespace::create("nr");
    ASSERT_TRUE(ns);
    NetworkNamespace::Inside inside(*ns);
    ASSERT_TRUE(inside.entered());
    EXPECT_FALSE(AtlasTrace::uplink("203.0.113.9"));
}

}  // namespace
}  // namespace halvo
