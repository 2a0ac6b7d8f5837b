/*
 * Tests the ICMP latency probe at three levels: how the echo request is built and how received
 * datagrams are classified, the wait loop run against FakeSocketApi, and measure() on real
 * interfaces inside network namespaces. The fake counts time in nanoseconds and advances `now` by
 * `receiveCost` on each datagram it hands over, so waits and results come out exact. Datagrams are
 * queued with `deliver` before `awaitReply`, or from `onSend` when `measure` sends its own request
 * with a payload the test cannot know in advance.
 */
#include "App/AtlasExplorer/LatencyProbe.h"

#include <gtest/gtest.h>

#include <thread>

#include "App/AtlasExplorer/HalvoLatencyProbe.h"
#include "App/AtlasExplorer/IcmpEcho.h"
#include "App/AtlasExplorer/tests/FakeSocketApi.h"
#include "Platform/Sockets/LinuxSocketApi.h"
#include "Platform/Sockets/tests/NetworkNamespace.h"

namespace halvo {
namespace {

using testing::FakeSocketApi;
using testing::ipv4;
using Bytes = std::vector<std::uint8_t>;

// Sixteen bytes, so a request is 8 + 16 = 24 bytes, the size checked in
// MeasureSendsOneRequestToTheAddress.
const LatencyProbe::Payload kPayload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Builds an optional IPv4 header whose length nibble is ipHeader / 4, then an ICMP message with
// the given type and code, a zero checksum, identifier 0x1234 and sequence 1, then the payload.
// With the default arguments it is 24 bytes with no header.
Bytes reply(const LatencyProbe::Payload& payload, std::size_t ipHeader = 0, std::uint8_t type = 0,
            std::uint8_t code = 0) {
    Bytes d(ipHeader, 0);
    // For 20 bytes this is 0x40 | 5 = 0x45, and for 24 it is 0x46, so messageOffset finds the ICMP
    // message right after the header.
    if (ipHeader) d[0] = static_cast<std::uint8_t>(0x40 | (ipHeader / 4));
    // Identifier 0x1234 differs from the 0x4856 the probe sends, so raw-socket tests patch bytes 4
    // and 5 of the message to make it count as ours.
    Bytes icmp = {type, code, 0, 0, 0x12, 0x34, 0, 1};
    icmp.insert(icmp.end(), payload.begin(), payload.end());
    d.insert(d.end(), icmp.begin(), icmp.end());
    return d;
}

// Expects type 8 (echo request), code 0, identifier 0x4856, sequence 1 and the payload from offset
// 8, with a checksum that makes the whole packet sum to zero.
TEST(LatencyProbeTest, RequestLayout) {
    const auto packet = LatencyProbe::request(kPayload);
    EXPECT_EQ(packet[0], 8);
    EXPECT_EQ(packet[1], 0);
    EXPECT_EQ(packet[4], 0x48);
    EXPECT_EQ(packet[5], 0x56);
    EXPECT_EQ(packet[6], 0x00);
    EXPECT_EQ(packet[7], 0x01);
    EXPECT_TRUE(std::equal(kPayload.begin(), kPayload.end(), packet.begin() + 8));
    EXPECT_EQ(icmp::checksum(packet), 0);
}

TEST(LatencyProbeTest, ClassifiesReceivedDatagrams) {
    using V = LatencyProbe::Verdict;
    LatencyProbe::Payload other = kPayload;
    // Only the last payload byte differs, so the match must compare the whole payload.
    other[15] ^= 0xFF;
    Bytes thirtyWithHeader(30, 0);
    thirtyWithHeader[0] = 0x45;
    struct Case {
        const char* name;
        Bytes datagram;
        V verdict;
    };
    const Case cases[] = {
        {"reply without header", reply(kPayload), V::reply},
        {"reply behind a 20-byte header", reply(kPayload, 20), V::reply},
        {"reply behind a header with options", reply(kPayload, 24), V::reply},
        {"another program's payload", reply(other), V::skip},
        {"destination unreachable", reply(kPayload, 0, 3), V::skip},
        {"echo reply with code 1", reply(kPayload, 0, 0, 1), V::skip},
        {"23 bytes", Bytes(23, 0), V::end},
        {"30 bytes behind a 20-byte header", thirtyWithHeader, V::skip},
    };
    // A 23-byte datagram is one byte short of a bare 24-byte reply and ends the probe, while 30
    // bytes behind a 20-byte header leave only 10 ICMP bytes and are merely skipped.
    for (const auto& c : cases) EXPECT_EQ(LatencyProbe::classify(c.datagram, kPayload), c.verdict) << c.name;
}

// With the raw kind, classify also checks the identifier and the sequence, because the reply was
// not matched by a kernel identifier.
TEST(LatencyProbeTest, OnARawSocketOnlyOurIdentifierAndSequenceCount) {
    using V = LatencyProbe::Verdict;
    const auto raw = icmp::Socket::Kind::raw;
    Bytes ours = reply(kPayload, 20);
    // Offset 24 is 20 header bytes plus 4, where the identifier starts; byte 27 is the low byte of
    // the sequence.
    ours[24] = 0x48;  // identifier 0x4856, sequence 1, as we sent them
    ours[25] = 0x56;
    Bytes otherSequence = ours;
    otherSequence[27] = 2;
    EXPECT_EQ(LatencyProbe::classify(ours, kPayload, raw), V::reply);
    EXPECT_EQ(LatencyProbe::classify(reply(kPayload, 20), kPayload, raw), V::skip);  // identifier 0x1234
    EXPECT_EQ(LatencyProbe::classify(otherSequence, kPayload, raw), V::skip);
    // A datagram socket's kernel matched the reply by its own identifier.
    EXPECT_EQ(LatencyProbe::classify(reply(kPayload, 20), kPayload), V::reply);
}

TEST(LatencyProbeTest, FallsBackToARawSocketWhereTheDatagramKindIsRefused) {
    FakeSocketApi api;
    api.refuseIcmpDatagram = true;
    // One millisecond per datagram: the reply under another identifier is skipped and the matching
    // one arrives second, so the result is 2.0 ms.
    api.receiveCost = 1'000'000;
    api.onSend = [&](const Bytes& packet) {
        LatencyProbe::Payload payload;
        std::copy(packet.begin() + 8, packet.end(), payload.begin());
        api.deliver(reply(payload, 20));  // the same payload under another identifier
        Bytes ours = reply(payload, 20);
        ours[24] = 0x48;
        ours[25] = 0x56;
        api.deliver(ours);
    };
    auto ms = LatencyProbe::measure("192.0.2.1", api);
    ASSERT_TRUE(ms);
    EXPECT_DOUBLE_EQ(*ms, 2.0);
    EXPECT_EQ(api.rawOpens, 1);
    EXPECT_EQ(api.errorQueueEnables, 0);  // a raw socket gets errors as datagrams
    ASSERT_EQ(api.sent.size(), 1u);
    EXPECT_EQ(api.sent[0][4], 0x48);
    EXPECT_EQ(api.sent[0][5], 0x56);

    FakeSocketApi neither;
    // With both kinds refused, measure gives up before anything is sent.
    neither.refuseIcmpDatagram = neither.refuseIcmpRaw = true;
    EXPECT_FALSE(LatencyProbe::measure("192.0.2.1", neither));
    EXPECT_TRUE(neither.sent.empty());
}

TEST(LatencyProbeTest, SkipsForeignDatagramsAndMeasuresFromTheOneSend) {
    FakeSocketApi api;
    // Three datagrams at 1.5 ms each give 4.5 ms; only the third is ours.
    api.receiveCost = 1'500'000;  // 1.5 ms pass with every datagram
    const std::uint64_t start = api.now;
    LatencyProbe::Payload other = kPayload;
    other[0] = 0xEE;
    api.deliver(reply(other));                // another ping to the same host
    api.deliver(reply(kPayload, 0, 3));       // unreachable
    api.deliver(reply(kPayload, 20));         // ours, with a header
    auto fd = api.openIcmpDatagram().fd;
    auto ms = LatencyProbe::awaitReply(api, fd.get(), kPayload, start);
    ASSERT_TRUE(ms);
    EXPECT_DOUBLE_EQ(*ms, 4.5);
    // Each wait is what is left of 1500 ms, truncated.
    EXPECT_EQ(api.waits, (std::vector<int>{1500, 1498, 1497}));
}

// 23'481'062 ns gives 23.481062 ms, so the result keeps nanosecond precision.
TEST(LatencyProbeTest, KeepsFractionsOfAMillisecond) {
    FakeSocketApi api;
    api.receiveCost = 23'481'062;
    api.deliver(reply(kPayload));
    auto fd = api.openIcmpDatagram().fd;
    auto ms = LatencyProbe::awaitReply(api, fd.get(), kPayload, api.now);
    ASSERT_TRUE(ms);
    EXPECT_DOUBLE_EQ(*ms, 23.481062);
}

TEST(LatencyProbeTest, AShortDatagramEndsTheProbeAtOnce) {
    FakeSocketApi api;
    api.deliver(Bytes(23, 0));
    api.deliver(reply(kPayload));  // would match, but comes too late
    auto fd = api.openIcmpDatagram().fd;
    // The reply queued after the short datagram is never read, so only one wait happens.
    EXPECT_FALSE(LatencyProbe::awaitReply(api, fd.get(), kPayload, api.now));
    EXPECT_EQ(api.waits.size(), 1u);
}

TEST(LatencyProbeTest, NothingMatchingMeansNoValueWhenTheBudgetIsSpent) {
    FakeSocketApi api;
    const std::uint64_t start = api.now;
    api.deliver(reply(kPayload, 0, 3));
    auto fd = api.openIcmpDatagram().fd;
    EXPECT_FALSE(LatencyProbe::awaitReply(api, fd.get(), kPayload, start));
    // Without a match the loop runs until the whole 1500 ms budget, measured from `start`, has
    // passed on the fake clock.
    EXPECT_EQ(api.now - start, 1'500'000'000u);  // one send, 1500 ms of waiting in all
}

TEST(LatencyProbeTest, QueuedErrorsArePassedOver) {
    FakeSocketApi api;
    const auto packet = LatencyProbe::request(kPayload);
    // Queues a destination-unreachable error (type 3, code 1) carrying the sent request and the
    // two addresses; awaitReply passes over it and still returns the reply behind it.
    api.deliverError(3, 1, Bytes(packet.begin(), packet.end()), ipv4("192.0.2.1"), ipv4("198.51.100.1"));
    api.deliver(reply(kPayload));
    auto fd = api.openIcmpDatagram().fd;
    EXPECT_TRUE(LatencyProbe::awaitReply(api, fd.get(), kPayload, api.now));
}

TEST(LatencyProbeTest, MeasureSendsOneRequestToTheAddress) {
    FakeSocketApi api;
    api.receiveCost = 2'000'000;
    api.onSend = [&](const Bytes& packet) {
        LatencyProbe::Payload payload;
        std::copy(packet.begin() + 8, packet.end(), payload.begin());
        api.deliver(reply(payload));
    };
    auto ms = LatencyProbe::measure("192.0.2.1", api);
    ASSERT_TRUE(ms);
    EXPECT_DOUBLE_EQ(*ms, 2.0);
    ASSERT_EQ(api.sent.size(), 1u);
    EXPECT_EQ(api.sent[0].size(), 24u);
    // The socket is connected to the parsed address with port 0, as ICMP has no port.
    EXPECT_EQ(api.connects, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{ipv4("192.0.2.1"), 0}}));
}

TEST(LatencyProbeTest, RejectsAnythingButDottedIpv4WithoutOpeningASocket) {
    for (const char* text : {"example.com", "::1", "1.2.3", "", " 1.2.3.4", "1.2.3.4.5"}) {
        FakeSocketApi api;
        EXPECT_FALSE(LatencyProbe::measure(text, api)) << text;
        EXPECT_EQ(api.opens, 0) << text;
    }
    FakeSocketApi api;
    // Nine bytes with a NUL after a valid address must also fail, so parsing cannot stop at the
    // first NUL.
    EXPECT_FALSE(LatencyProbe::measure(std::string_view("1.2.3.4\0x", 9), api));
    EXPECT_EQ(api.opens, 0);
}

// Each failing step gives no value: a failed connect sends nothing, and a send that comes up one
// byte short starts no wait.
TEST(LatencyProbeTest, FailedStepsGiveNoValue) {
    {
        FakeSocketApi api;
        api.failOpen = true;
        EXPECT_FALSE(LatencyProbe::measure("192.0.2.1", api));
    }
    {
        FakeSocketApi api;
        api.failConnect = true;
        EXPECT_FALSE(LatencyProbe::measure("192.0.2.1", api));
        EXPECT_TRUE(api.sent.empty());
    }
    {
        FakeSocketApi api;
        api.shortSendBy = 1;
        EXPECT_FALSE(LatencyProbe::measure("192.0.2.1", api));
        EXPECT_TRUE(api.waits.empty());
    }
}

// --- on a real network, inside namespaces made for the test ---

using PingGroups = testing::NetworkNamespace::PingGroups;

// With the range widened the probe uses the datagram socket; with the
// kernel's default ("1 0") the datagram socket is refused and root falls
// back to a raw one.
class LatencyProbeNetworkTest : public ::testing::TestWithParam<PingGroups> {};

TEST_P(LatencyProbeNetworkTest, MeasuresLoopbackAndGivesUpOnAHostThatIgnoresEchoes) {
    if (auto why = testing::networkNamespacesUnavailable()) GTEST_SKIP() << *why;
    auto probe = testing::NetworkNamespace::create("lp", GetParam());
    auto silent = testing::NetworkNamespace::create("ls");
    ASSERT_TRUE(probe && silent);
    ASSERT_TRUE(testing::linkNamespaces(*probe, "p0", "192.0.2.1/24", *silent, "s0", "192.0.2.2/24"));
    ASSERT_TRUE(silent->sysctl("net/ipv4/icmp_echo_ignore_all", "1"));

    testing::NetworkNamespace::Inside inside(*probe);
    ASSERT_TRUE(inside.entered());
    const auto datagram = LinuxSocketApi().openIcmpDatagram();
    EXPECT_EQ(static_cast<bool>(datagram), GetParam() == PingGroups::everyone);
    EXPECT_EQ(datagram.refused, GetParam() != PingGroups::everyone) << "the kernel's default range is a refusal";
    auto loopback = HalvoLatencyProbe::sample("127.0.0.1");
    ASSERT_TRUE(loopback);
    EXPECT_GE(*loopback, 0.0);
    EXPECT_LT(*loopback, 1500.0);

    // Two probes at once each take only their own reply.
    std::optional<double> a, b;
    // The second thread enters the probe namespace itself, because the namespace entered above
    // applies only to the calling thread.
    std::thread other([&] {
        testing::NetworkNamespace::Inside alsoInside(*probe);
        a = LatencyProbe::measure("127.0.0.1");
    });
    b = LatencyProbe::measure("127.0.0.1");
    other.join();
    EXPECT_TRUE(a && b);

    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(LatencyProbe::measure("192.0.2.2"));
    const auto waited = std::chrono::steady_clock::now() - before;
    // Giving up takes about the 1500 ms budget; the upper bound leaves room for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(1490));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

INSTANTIATE_TEST_SUITE_P(PingGroupRange, LatencyProbeNetworkTest,
                         ::testing::Values(PingGroups::everyone, PingGroups::kernelDefault),
                         [](const auto& info) {
                             // Names the two instances after the ping-group range they set.
                             return info.param == PingGroups::everyone ? "Widened" : "KernelDefault";
                         });

}  // namespace
}  // namespace halvo
