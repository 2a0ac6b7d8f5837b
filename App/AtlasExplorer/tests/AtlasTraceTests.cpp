/*
 * Unit tests for `AtlasTrace` against `FakeSocketApi`, whose clock and queues are scripted, so no
 * network is used. `echo` builds the ICMP echo request, and `classify` decides whether a datagram
 * answers that request, coming from a router on the way or from the target. `receive` waits on one
 * socket, and `measure` sends one probe per TTL, from 1 up to the limit. The helpers
 * `timeExceeded` and `echoReply` build answers from a sent request. `FakeRoute` with `wire` hooks
 * the fake's send so that each probe triggers the answer set for its TTL.
 */
#include "App/AtlasExplorer/AtlasTrace.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include "App/AtlasExplorer/IcmpEcho.h"
#include "App/AtlasExplorer/tests/FakeSocketApi.h"

namespace halvo {
namespace {

using testing::FakeSocketApi;
using testing::ipv4;
using Bytes = std::vector<std::uint8_t>;

// Twelve bytes, so the payload runs from offset 8 to offset 19 of the request. `classify` compares
// it, as the "another payload" case shows.
const std::array<std::uint8_t, 12> kTracePayload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A time-exceeded message quoting `request` sent to `target`, optionally
// behind an outer IPv4 header and with options in the quoted header.
Bytes timeExceeded(std::span<const std::uint8_t> request, std::uint32_t target, std::size_t outerHeader = 0,
                   std::size_t quotedHeader = 20, std::size_t quotedBytes = 8) {
    // The outer IPv4 header's first byte carries version 4 and the header length in 32-bit words:
    // 20 bytes gives 0x45, 24 gives 0x46.
    Bytes d(outerHeader, 0);
    if (outerHeader) d[0] = static_cast<std::uint8_t>(0x40 | (outerHeader / 4));
    // ICMP type 11, code 0 (time exceeded), with an eight-byte header whose checksum is left at
    // zero.
    Bytes icmp = {11, 0, 0, 0, 0, 0, 0, 0};
    Bytes ip(quotedHeader, 0);
    ip[0] = static_cast<std::uint8_t>(0x40 | (quotedHeader / 4));
    // Protocol 1 is ICMP. The destination is copied to bytes 16 to 19 as stored, so it keeps
    // network order.
    ip[9] = 1;
    std::memcpy(&ip[16], &target, 4);
    icmp.insert(icmp.end(), ip.begin(), ip.end());
    // `quotedBytes` must not exceed the request's size. The default of 8 quotes just the echo
    // header, which holds the identifier and the sequence.
    icmp.insert(icmp.end(), request.begin(), request.begin() + static_cast<std::ptrdiff_t>(quotedBytes));
    d.insert(d.end(), icmp.begin(), icmp.end());
    return d;
}

// Copies the request and sets its type byte to 0 (echo reply), leaving the identifier, sequence
// and payload as sent.
Bytes echoReply(std::span<const std::uint8_t> request, std::size_t outerHeader = 0) {
    Bytes d(outerHeader, 0);
    if (outerHeader) d[0] = static_cast<std::uint8_t>(0x40 | (outerHeader / 4));
    d.insert(d.end(), request.begin(), request.end());
    d[outerHeader] = 0;
    return d;
}

// Identifier 0xBEEF lands big-endian at bytes 4 and 5, and sequence 7 at bytes 6 and 7. The
// checksum makes the whole packet sum to zero.
TEST(AtlasTraceTest, EchoRequestLayout) {
    const auto packet = AtlasTrace::echo(0xBEEF, 7, kTracePayload);
    EXPECT_EQ(packet[0], 8);
    EXPECT_EQ(packet[1], 0);
    EXPECT_EQ(packet[4], 0xBE);
    EXPECT_EQ(packet[5], 0xEF);
    EXPECT_EQ(packet[6], 0);
    EXPECT_EQ(packet[7], 7);
    EXPECT_TRUE(std::equal(kTracePayload.begin(), kTracePayload.end(), packet.begin() + 8));
    EXPECT_EQ(icmp::checksum(packet), 0);
}

TEST(AtlasTraceTest, ClassifiesAnswers) {
    const std::uint32_t target = ipv4("203.0.113.9"), router = ipv4("198.51.100.1");
    const auto request = AtlasTrace::echo(0x1234, 3, kTracePayload);
    const auto otherTrace = AtlasTrace::echo(0x4321, 3, kTracePayload);
    const auto earlierTtl = AtlasTrace::echo(0x1234, 2, kTracePayload);
    auto otherPayload = request;
    // Byte 19 is the last payload byte: 8 header bytes plus 11.
    otherPayload[19] ^= 1;
    Bytes notEcho = timeExceeded(request, target);
    // Offset 28 is the 8-byte ICMP header plus the 20-byte quoted IPv4 header, which is the quoted
    // message's type.
    notEcho[28] = 0;  // the quoted message is not an echo request

    struct Case {
        const char* name;
        Bytes datagram;
        std::uint32_t from;
        std::optional<bool> reached;
    };
    // A case with no `reached` value expects no answer at all. A 24-byte header checks that the
    // offsets follow the header length field rather than a fixed 20. "short behind its header"
    // claims a 20-byte header but carries only 10 bytes.
    const Case cases[] = {
        {"time exceeded", timeExceeded(request, target), router, false},
        {"time exceeded behind an outer header", timeExceeded(request, target, 20), router, false},
        {"quoted header with options", timeExceeded(request, target, 0, 24), router, false},
        {"outer header with options", timeExceeded(request, target, 24), router, false},
        {"quoting another trace's identifier", timeExceeded(otherTrace, target), router, std::nullopt},
        {"quoting an earlier TTL", timeExceeded(earlierTtl, target), router, std::nullopt},
        {"quoting another destination", timeExceeded(request, ipv4("203.0.113.10")), router, std::nullopt},
        {"quoted message not an echo", notEcho, router, std::nullopt},
        {"quoting too little", timeExceeded(request, target, 0, 20, 4), router, std::nullopt},
        {"echo reply from the target", echoReply(request), target, true},
        {"echo reply behind a header", echoReply(request, 20), target, true},
        {"echo reply from elsewhere", echoReply(request), router, std::nullopt},
        {"echo reply with another payload", echoReply(otherPayload), target, std::nullopt},
        {"unreachable", Bytes{3, 1, 0, 0, 0, 0, 0, 0}, router, std::nullopt},
        {"short behind its header", Bytes{0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0}, target, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto answer = AtlasTrace::classify(c.datagram, c.from, target, request);
        ASSERT_EQ(answer.has_value(), c.reached.has_value()) << c.name;
        if (answer) {
            EXPECT_EQ(answer->reached, *c.reached) << c.name;
            EXPECT_EQ(answer->address, c.from) << c.name;
        }
    }
}

// Three datagrams at 0.7 ms each make 2.1 ms, reported as 2. The waits match the time left out of
// 600 ms rounded up: 600, 599.3 gives 600, and 598.6 gives 599.
TEST(AtlasTraceTest, ReceiveWaitsOutForeignDatagramsAndTimesTheAnswer) {
    FakeSocketApi api;
    api.receiveCost = 700'000;  // 0.7 ms per datagram
    const std::uint32_t target = ipv4("203.0.113.9");
    const auto request = AtlasTrace::echo(0x1234, 3, kTracePayload);
    api.deliver(echoReply(request), ipv4("198.51.100.1"));   // wrong sender
    api.deliver(timeExceeded(AtlasTrace::echo(0x1234, 2, kTracePayload), target), ipv4("198.51.100.1"));  // late, TTL 2
    api.deliver(echoReply(request), target);
    auto fd = api.openIcmpDatagram().fd;
    const auto answer = AtlasTrace::receive(api, fd.get(), target, request);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->reached);
    EXPECT_EQ(answer->milliseconds, 2);  // 2.1 ms, truncated
    EXPECT_EQ(api.waits, (std::vector<int>{600, 600, 599}));
}

// A datagram shorter than eight bytes ends the wait with no answer, even though a valid reply is
// queued behind it. Silence uses up the full 600 ms (600,000,000 ns on the fake clock).
TEST(AtlasTraceTest, ReceiveEndsOnAShortDatagramAndOnSilence) {
    const std::uint32_t target = ipv4("203.0.113.9");
    const auto request = AtlasTrace::echo(0x1234, 1, kTracePayload);
    {
        FakeSocketApi api;
        api.deliver(Bytes(7, 0), target);
        api.deliver(echoReply(request), target);
        auto fd = api.openIcmpDatagram().fd;
        EXPECT_FALSE(AtlasTrace::receive(api, fd.get(), target, request));
    }
    {
        FakeSocketApi api;
        const auto start = api.now;
        auto fd = api.openIcmpDatagram().fd;
        EXPECT_FALSE(AtlasTrace::receive(api, fd.get(), target, request));
        EXPECT_EQ(api.now - start, 600'000'000u);
    }
}

// From the error queue, only the time-exceeded entry sent by a remote router counts. Its sender
// becomes the answer's address, and `reached` stays false.
TEST(AtlasTraceTest, ErrorQueueEntriesAreClassifiedAsTheRouterSentThem) {
    FakeSocketApi api;
    const std::uint32_t target = ipv4("203.0.113.9");
    const auto request = AtlasTrace::echo(0x1234, 4, kTracePayload);
    const Bytes sent(request.begin(), request.end());
    api.deliverError(3, 1, sent, target, ipv4("198.51.100.7"));       // unreachable: passed over
    api.deliverError(11, 0, sent, target, std::nullopt, SO_EE_ORIGIN_LOCAL);  // raised locally: passed over
    api.deliverError(11, 0, sent, target, ipv4("198.51.100.1"));
    auto fd = api.openIcmpDatagram().fd;
    const auto answer = AtlasTrace::receive(api, fd.get(), target, request);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->reached);
    EXPECT_EQ(answer->address, ipv4("198.51.100.1"));
}

// A fake network behind the fake socket: routers answer by TTL.
struct FakeRoute {
    std::uint32_t target = ipv4("203.0.113.9");
    std::map<int, std::uint32_t> routers;  // TTL -> router that reports expiry; missing = silent
    int targetAt = 0;                      // TTL at which the target answers; 0 = never
    bool raw = false;  // answers arrive as a raw socket sees them: IP header first, errors as datagrams
};

void wire(FakeSocketApi& api, const FakeRoute& route) {
    api.interfaces = {{"lo", AF_INET, ipv4("127.0.0.1")},
                      {"eth0", AF_PACKET, 0},
                      {"eth0", AF_INET, ipv4("192.0.2.10")}};
    api.indexes = {{"lo", 1}, {"eth0", 2}};
    api.onSend = [&api, route](const Bytes& packet) {
        const int ttl = api.ttls.back();
        // The target answers at every TTL from `targetAt` upwards. With `targetAt` at 0 it never
        // answers, and TTLs missing from `routers` stay silent.
        if (route.targetAt && ttl >= route.targetAt) {
            api.deliver(echoReply(packet, route.raw ? 20 : 0), route.target);
        } else if (auto r = route.routers.find(ttl); r != route.routers.end()) {
            // A raw socket sees a router's answer as a datagram behind a 20-byte IP header, while
            // a datagram socket gets it through the error queue.
            if (route.raw)
                api.deliver(timeExceeded(packet, route.target, 20), r->second);
            else
                api.deliverError(11, 0, packet, route.target, r->second);
        }
    };
}

// The country loader yields nothing, so the hops carry no location.
AtlasTrace::Environment environment(FakeSocketApi& api) {
    return AtlasTrace::Environment{api, [] { return std::optional<AtlasCountryIndex>(); }};
}

const AtlasTrace::Interface kEth0{2, ipv4("192.0.2.10")};
const auto kNever = [] { return false; };

// Routers answer at TTLs 1, 2 and 4 and the target at 5, so hop 3 is empty and the trace ends
// after five probes. Every probe carries the same identifier, with the TTL in its sequence.
TEST(AtlasTraceTest, TracesUntilTheTargetAnswers) {
    FakeSocketApi api;
    FakeRoute route;
    route.routers = {{1, ipv4("192.168.1.1")}, {2, ipv4("198.51.100.1")}, {4, ipv4("198.51.100.9")}};
    route.targetAt = 5;
    wire(api, route);
    const auto result = AtlasTrace::measure("203.0.113.9", kEth0, 30, kNever, environment(api));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->reached);
    ASSERT_EQ(result->hops.size(), 5u);
    EXPECT_EQ(result->hops[0].address, "192.168.1.1");
    EXPECT_EQ(result->hops[2], (AtlasTrace::Hop{3, std::nullopt, std::nullopt, std::nullopt}));  // silent router
    EXPECT_EQ(result->hops[4].address, "203.0.113.9");
    EXPECT_EQ(result->hops[4].milliseconds, 0);
    EXPECT_EQ(api.ttls, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(api.boundInterfaces, std::vector<std::uint32_t>{2});
    for (std::size_t i = 0; i < api.sent.size(); ++i) {
        EXPECT_EQ(api.sentTo[i], route.target);
        EXPECT_EQ(api.sent[i][7], i + 1);  // the TTL rides in the sequence
        EXPECT_EQ((api.sent[i][4] << 8) | api.sent[i][5], (api.sent[0][4] << 8) | api.sent[0][5]);
    }
    // The silent hop is serialized with its number alone: no address and no time.
    EXPECT_EQ(result->toJSONText(),
              R"({"reached":true,"hops":[{"hop":1,"address":"192.168.1.1","milliseconds":0},)"
              R"({"hop":2,"address":"198.51.100.1","milliseconds":0},{"hop":3},)"
              R"({"hop":4,"address":"198.51.100.9","milliseconds":0},)"
              R"({"hop":5,"address":"203.0.113.9","milliseconds":0}]})");
}

// Nothing answers, so every TTL up to 30 waits its full 600 ms: 18 s of fake time.
TEST(AtlasTraceTest, SilentToTheLimit) {
    FakeSocketApi api;
    wire(api, FakeRoute{});
    const auto start = api.now;
    const auto result = AtlasTrace::measure("203.0.113.9", kEth0, 30, kNever, environment(api));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->reached);
    ASSERT_EQ(result->hops.size(), 30u);
    EXPECT_EQ(result->hops[29], (AtlasTrace::Hop{30, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(api.now - start, 30 * 600'000'000ull);
}

// On the datagram socket, the identifier in the sent packet is the port the socket was bound to.
TEST(AtlasTraceTest, TheIdentifierIsTheBoundPort) {
    FakeSocketApi api;
    wire(api, FakeRoute{});
    ASSERT_TRUE(AtlasTrace::measure("203.0.113.9", kEth0, 1, kNever, environment(api)));
    ASSERT_EQ(api.boundPorts.size(), 1u);
    EXPECT_NE(api.boundPorts[0], 0);
    EXPECT_EQ((api.sent[0][4] << 8) | api.sent[0][5], api.boundPorts[0]);

    // When another socket holds the drawn port, the kernel's choice is used.
    FakeSocketApi busy;
    wire(busy, FakeRoute{});
    // Binding the drawn port fails. The retry binds port 0, and the identifier is the port read
    // back afterwards, 40001.
    busy.portInUse = 0x0102;  // the fake's first random draw
    busy.local->port = 40001;
    ASSERT_TRUE(AtlasTrace::measure("203.0.113.9", kEth0, 1, kNever, environment(busy)));
    EXPECT_EQ(busy.boundPorts, (std::vector<std::uint16_t>{0x0102, 0}));
    EXPECT_EQ((busy.sent[0][4] << 8) | busy.sent[0][5], 40001);
}

// With datagram sockets refused, exactly one raw socket is opened. It uses no error queue and is
// still bound to the uplink.
TEST(AtlasTraceTest, FallsBackToARawSocketWhereTheDatagramKindIsRefused) {
    FakeSocketApi api;
    api.refuseIcmpDatagram = true;
    FakeRoute route;
    route.routers = {{1, ipv4("198.51.100.1")}};
    route.targetAt = 3;
    route.raw = true;
    wire(api, route);
    const auto result = AtlasTrace::measure("203.0.113.9", kEth0, 30, kNever, environment(api));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->reached);
    ASSERT_EQ(result->hops.size(), 3u);
    EXPECT_EQ(result->hops[0].address, "198.51.100.1");
    EXPECT_FALSE(result->hops[1].address);
    EXPECT_EQ(result->hops[2].address, "203.0.113.9");
    EXPECT_EQ(api.rawOpens, 1);
    EXPECT_EQ(api.errorQueueEnables, 0);
    EXPECT_EQ(api.boundInterfaces, std::vector<std::uint32_t>{2});
    EXPECT_EQ(api.ttls, (std::vector<int>{1, 2, 3}));
    // A raw socket sends the drawn identifier itself: nothing is bound to a port.
    EXPECT_TRUE(api.boundPorts.empty());
    for (const auto& sent : api.sent) EXPECT_EQ((sent[4] << 8) | sent[5], 0x0102);

    // With both kinds of socket refused, the trace yields nothing and sends nothing.
    FakeSocketApi neither;
    neither.refuseIcmpDatagram = neither.refuseIcmpRaw = true;
    wire(neither, route);
    EXPECT_FALSE(AtlasTrace::measure("203.0.113.9", kEth0, 30, kNever, environment(neither)));
    EXPECT_TRUE(neither.sent.empty());
}

// Private, loopback, shared (100.64/10), multicast, host-name, IPv6 and empty targets are all
// turned away before any socket is opened.
TEST(AtlasTraceTest, TargetsThatAreNotPublicSendNothing) {
    for (const char* target : {"10.0.0.1", "192.168.1.1", "127.0.0.1", "100.64.0.1", "224.0.0.1", "example.com",
                               "::1", ""}) {
        FakeSocketApi api;
        wire(api, FakeRoute{});
        EXPECT_FALSE(AtlasTrace::measure(target, kEth0, 30, kNever, environment(api))) << target;
        EXPECT_EQ(api.opens, 0) << target;
        EXPECT_TRUE(api.sent.empty()) << target;
    }
}

// Any failure discards the whole trace. `sends` counts the probes that went out before it.
TEST(AtlasTraceTest, FailuresDropEveryHop) {
    struct Case {
        const char* name;
        std::function<void(FakeSocketApi&)> arrange;
        std::size_t sends;
    };
    const Case cases[] = {
        {"socket", [](FakeSocketApi& api) { api.failOpen = true; }, 0},
        {"interface binding", [](FakeSocketApi& api) { api.failBindToInterface = true; }, 0},
        {"TTL", [](FakeSocketApi& api) { api.failTtl = true; }, 0},
        {"send", [](FakeSocketApi& api) { api.failSend = true; }, 0},
        {"short send", [](FakeSocketApi& api) { api.shortSendBy = 1; }, 1},
        {"uplink loses its address at TTL 3",
         [](FakeSocketApi& api) {
             // Before TTL 3 the uplink's address disappears from the list, so the trace stops
             // after two probes. This shows the interface list is checked again at each TTL.
             api.beforeInterfaceList = [&api] {
                 if (api.ttls.size() == 2) api.interfaces.pop_back();
             };
         },
         2},
        {"uplink replaced by another interface",
         [](FakeSocketApi& api) {
             api.beforeInterfaceList = [&api] {
                 if (api.ttls.size() == 2) api.indexes["eth0"] = 7;
             };
         },
         2},
    };
    for (const auto& c : cases) {
        FakeSocketApi api;
        FakeRoute route;
        route.routers = {{1, ipv4("198.51.100.1")}, {2, ipv4("198.51.100.2")}};
        route.targetAt = 5;
        wire(api, route);
        c.arrange(api);
        EXPECT_FALSE(AtlasTrace::measure("203.0.113.9", kEth0, 30, kNever, environment(api))) << c.name;
        EXPECT_EQ(api.sent.size(), c.sends) << c.name;
    }
}

// Cancellation answers true on its fourth call, so only TTLs 1 to 3 are sent.
TEST(AtlasTraceTest, CancellationIsAskedBeforeEveryTtl) {
    FakeSocketApi api;
    wire(api, FakeRoute{});
    int asked = 0;
    const auto result = AtlasTrace::measure("203.0.113.9", kEth0, 30, [&] { return ++asked == 4; }, environment(api));
    EXPECT_FALSE(result);
    EXPECT_EQ(api.sent.size(), 3u);
}

// A TTL must fit from 1 to 255, so any limit outside that range stops the trace before a single
// send.
TEST(AtlasTraceTest, LimitOutsideOneTo255TracesNothing) {
    for (int limit : {0, 256, -1}) {
        FakeSocketApi api;
        wire(api, FakeRoute{});
        EXPECT_FALSE(AtlasTrace::measure("203.0.113.9", kEth0, limit, kNever, environment(api))) << limit;
        EXPECT_TRUE(api.sent.empty());
    }
}

// Entries with no name or no index are passed over. Without the tunnel preference the first usable
// holder, en0, wins, and with it utun3 wins. The two `pop_back` calls remove utun4 and utun3,
// which leaves only en0.
TEST(AtlasTraceTest, MatchAndUplinkWalkTheInterfaceList) {
    FakeSocketApi api;
    const std::uint32_t shared = ipv4("10.8.0.2");
    api.interfaces = {{std::nullopt, AF_INET, shared},
                      {"ghost0", AF_INET, shared},  // no index: passed over
                      {"en0", AF_INET, shared},
                      {"utun3", AF_INET, shared},
                      {"utun4", AF_INET6, 0}};
    api.indexes = {{"en0", 4}, {"utun3", 9}, {"utun4", 10}};
    EXPECT_EQ(AtlasTrace::Interface::match(shared, false, api), (AtlasTrace::Interface{4, shared}));
    EXPECT_EQ(AtlasTrace::Interface::match(shared, true, api), (AtlasTrace::Interface{9, shared}));
    EXPECT_FALSE(AtlasTrace::Interface::match(ipv4("10.8.0.3"), false, api));
    api.interfaces.pop_back();
    api.interfaces.pop_back();
    EXPECT_FALSE(AtlasTrace::Interface::match(shared, true, api));  // only an Ethernet holder

    api.local = FakeSocketApi::LocalAddress{shared, 50000};
    // `uplink` connects a socket to the target on port 33434 without sending anything, then
    // matches the local address it gets back. A failed connect or an unparsable target gives no
    // uplink.
    EXPECT_EQ(AtlasTrace::uplink("203.0.113.9", api), (AtlasTrace::Interface{4, shared}));
    EXPECT_EQ(api.connects.back(), (std::pair<std::uint32_t, std::uint16_t>{ipv4("203.0.113.9"), 33434}));
    EXPECT_TRUE(api.sent.empty());
    api.failConnect = true;
    EXPECT_FALSE(AtlasTrace::uplink("203.0.113.9", api));
    EXPECT_FALSE(AtlasTrace::uplink("not an address", api));
}

}  // namespace
}  // namespace halvo
