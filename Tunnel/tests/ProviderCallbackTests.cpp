/*
 * Tests how the packet tunnel provider answers application messages, passes network settings
 * between the adapter and the host, and records clock ticks, all through the ProviderTest fixture.
 * Most tests call bringUp first so that a session is started and connected. They then send
 * messages or adapter callbacks, and each helper runs the virtual loop until idle before the test
 * checks replies, diagnostics records or the requests the fake host got. Traffic tests parse
 * snapshots as JSON and advance the loop's clock across lease limits.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Tunnel/tests/ProviderTestFixture.h"

namespace halvo {
namespace {

using namespace tunnel_tests;
using Event = OpenVpnAdapterEvent;

// ---- application messages ----------------------------------------------------

TEST_F(ProviderTest, MessagesAreMatchedByteForByte) {
    bringUp();
    struct Case {
        const char* name;
        std::string bytes;
        bool answered;
    };
    // Only the exact 16 bytes "atlas-traffic-v4" get data. A trailing newline, a trailing zero
    // byte (17 bytes in all), a change of case or a shorter prefix is still answered, but with no
    // data, and so is "atlas-traffic-stop".
    const std::vector<Case> cases = {
        {"atlas-traffic-v4", "atlas-traffic-v4", true},
        {"with a line end", "atlas-traffic-v4\n", false},
        {"with a zero terminator", std::string("atlas-traffic-v4\0", 17), false},
        {"upper case", "ATLAS-TRAFFIC-V4", false},
        {"cut short", "atlas-traffic-v", false},
        {"empty", "", false},
        {"other", "hello", false},
        {"atlas-traffic-stop", "atlas-traffic-stop", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = send(c.bytes);
        // The outer optional says the completion ran; the inner one says it carried data.
        ASSERT_TRUE(reply.has_value());  // every message with a completion is answered
        EXPECT_EQ(reply->has_value(), c.answered);
        if (c.answered) {
            // The reply bytes are copied into a string and parsed as a snapshot; a parse failure
            // shows up as nullopt.
            auto snapshot = AtlasTrafficSnapshot::fromJSONText(std::string((*reply)->begin(), (*reply)->end()));
            ASSERT_TRUE(snapshot.has_value());
            EXPECT_TRUE(snapshot->destinations.has_value());
        }
    }
}

// Before the connected event the message gets an empty answer. After stop the answer has no data
// even before the adapter reports disconnected.
TEST_F(ProviderTest, TrafficIsAnsweredOnlyWhileRunningWithoutAStop) {
    auto outcome = start();
    auto whileStarting = send("atlas-traffic-v4");
    ASSERT_TRUE(whileStarting.has_value());
    EXPECT_FALSE(whileStarting->has_value());
    event(Event::connected);
    ASSERT_TRUE(trafficSnapshot().has_value());
    stop();
    EXPECT_FALSE(trafficSnapshot().has_value());
    event(Event::disconnected);
    EXPECT_FALSE(trafficSnapshot().has_value());
}

TEST_F(ProviderTest, TrafficSnapshotsFollowTheLease) {
    bringUp();
    // The first snapshot request opens a lease, so a packet written before it is not counted and
    // that request reports 0 packets.
    EXPECT_TRUE(writeThroughTap());           // before the first request: not counted
    EXPECT_EQ(trafficSnapshot()->activity.packets, 0);
    EXPECT_TRUE(writeThroughTap());
    // This write falls inside the lease opened by the previous request, so after 1 s the snapshot
    // shows 1 packet to 8.8.8.8.
    loop.advance(1s);
    auto second = trafficSnapshot();
    EXPECT_EQ(second->activity.packets, 1);
    ASSERT_EQ(second->destinations->size(), 1u);
    EXPECT_EQ(second->destinations->at(0).address, "8.8.8.8");

    EXPECT_TRUE(writeThroughTap());
    // With 4.5 s since the last snapshot, the test expects the next snapshot to report 0, and the
    // write after it to count again (1 packet).
    loop.advance(4500ms);                     // the lease ran out: its counts are dropped
    EXPECT_EQ(trafficSnapshot()->activity.packets, 0);
    EXPECT_TRUE(writeThroughTap());           // and a new lease started
    EXPECT_EQ(trafficSnapshot()->activity.packets, 1);
}

TEST_F(ProviderTest, AMessageWithoutACompletionTakesNoSnapshot) {
    bringUp();
    ASSERT_TRUE(trafficSnapshot().has_value());
    loop.advance(4s);
    // With a null completion the provider takes no snapshot, so the lease from the snapshot at 0 s
    // is not renewed at 4 s.
    provider->handleAppMessage(bytesOf("atlas-traffic-v4"), nullptr);  // would renew the lease if it took one
    loop.runUntilIdle();
    loop.advance(1s);
    EXPECT_TRUE(writeThroughTap());  // 5 s after the last real snapshot: no lease
    EXPECT_EQ(trafficSnapshot()->activity.packets, 0);
}

// The stop message halts recording even with a null completion. After the session ends, a stop
// message with a completion is still answered with no data.
TEST_F(ProviderTest, TrafficStopClearsTheTapEvenWithoutACompletionOrASession) {
    bringUp();
    ASSERT_TRUE(trafficSnapshot().has_value());
    EXPECT_TRUE(writeThroughTap());
    provider->handleAppMessage(bytesOf("atlas-traffic-stop"), nullptr);
    loop.runUntilIdle();
    EXPECT_TRUE(writeThroughTap());  // recording stopped
    EXPECT_EQ(trafficSnapshot()->activity.packets, 0);

    stop();
    event(Event::disconnected);
    auto reply = send("atlas-traffic-stop");  // no session: still answered with no data
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->has_value());
}

// ---- network settings --------------------------------------------------------

PacketTunnelNetworkSettings pushedSettings() {
    PacketTunnelNetworkSettings s;
    s.tunnelRemoteAddress = "198.51.100.7";
    IPv4Settings v4;
    v4.addresses = {"10.8.0.2"};
    v4.subnetMasks = {"255.255.255.0"};
    v4.includedRoutes = std::vector<IPv4Route>{IPv4Route::defaultRoute(), {"192.0.2.0", "255.255.255.0", {}}};
    v4.excludedRoutes = std::vector<IPv4Route>{{"198.51.100.7", "255.255.255.255", {}}};
    s.ipv4Settings = v4;
    IPv6Settings v6;
    v6.addresses = {"fd00::2"};
    v6.networkPrefixLengths = {64};
    v6.includedRoutes = std::vector<IPv6Route>{IPv6Route::defaultRoute(), {"3fff::", 20, {}}, {"2001:db8::", 32, {}}};
    v6.excludedRoutes = std::vector<IPv6Route>{{"fe80::", 10, {}}};
    s.ipv6Settings = v6;
    DNSSettings dns;
    dns.servers = {"10.8.0.1", "10.8.0.53"};
    dns.matchDomains = std::vector<std::string>{"corp.example"};
    s.dnsSettings = dns;
    s.mtu = 1420;
    return s;
}

// Builds the expected metrics of a networkSettingsRequested record, keyed in this fixed order.
DiagnosticMetrics settingsMetrics(std::int64_t clearing, std::int64_t mtu, std::int64_t v4, std::int64_t v4x,
                                  std::int64_t v6, std::int64_t dns) {
    return {{"clearing", clearing}, {"mtu", mtu},       {"ipv4Routes", v4},
            {"ipv4Exclusions", v4x}, {"ipv6Routes", v6}, {"dnsServers", dns}};
}

TEST_F(ProviderTest, NetworkSettingsMetricsTable) {
    bringUp();
    PacketTunnelNetworkSettings bare;
    bare.tunnelRemoteAddress = "198.51.100.7";
    PacketTunnelNetworkSettings emptyLists = bare;
    emptyLists.ipv4Settings = IPv4Settings{{"10.8.0.2"}, {"255.255.255.0"}, std::vector<IPv4Route>{}, std::nullopt};
    emptyLists.dnsSettings = DNSSettings{};

    struct Case {
        const char* name;
        std::optional<PacketTunnelNetworkSettings> settings;
        DiagnosticMetrics metrics;
    };
    // Passing nullopt clears the settings and is recorded as clearing 1 with every count 0.
    // Settings without IPv4, or with empty route lists and default DNS, all count 0.
    const std::vector<Case> cases = {
        {"clearing", std::nullopt, settingsMetrics(1, 0, 0, 0, 0, 0)},
        {"pushed", pushedSettings(), settingsMetrics(0, 1420, 2, 1, 3, 2)},
        {"bare", bare, settingsMetrics(0, 0, 0, 0, 0, 0)},
        {"empty lists", emptyLists, settingsMetrics(0, 0, 0, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        diagnostics.clear();
        int answers = 0;
        std::optional<ProviderError> answer;
        ASSERT_TRUE(adapter->requestNetworkSettings(c.settings, [&](std::optional<ProviderError> error) {
            ++answers;
            answer = error;
        }));
        EXPECT_EQ(answers, 1);
        EXPECT_FALSE(answer.has_value());
        const auto records = diagnostics.records();
        // Each request writes exactly two records: the request with its counts, then the outcome.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].brief(), "networkSettingsRequested");
        EXPECT_EQ(records[0].metrics, c.metrics);
        EXPECT_EQ(records[1].brief(), "networkSettingsApplied");
    }

    // What the system got: DNS for every name, nothing else changed.
    const auto requests = host->settingsRequests();
    // The host recorded one request per case, in the order of the cases.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[0].has_value());
    auto expected = pushedSettings();
    // When DNS settings are present, the provider replaces matchDomains with a single empty
    // domain, so DNS covers every name. The rest of the settings pass through unchanged.
    expected.dnsSettings->matchDomains = std::vector<std::string>{""};
    EXPECT_EQ(requests[1], expected);
    EXPECT_EQ(requests[2], bare);  // no DNS settings: passed on unchanged
    // Even the default DNSSettings of the empty-lists case reaches the host with matchDomains
    // {""}.
    EXPECT_EQ(requests[3]->dnsSettings->matchDomains, std::vector<std::string>{""});
}

TEST_F(ProviderTest, NetworkSettingsFailureIsRecordedAndPassedBack) {
    bringUp();
    // In fail mode the fake host answers with this error. Its code 17 and domain must come back
    // unchanged, and the code is also appended to the failure record.
    host->setSettingsMode(fakes::FakePacketTunnelProviderHost::SettingsMode::fail, {"HalvoTestPlatform", 17, "no"});
    diagnostics.clear();
    std::optional<ProviderError> answer;
    ASSERT_TRUE(adapter->requestNetworkSettings(pushedSettings(), [&](std::optional<ProviderError> e) { answer = e; }));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->code, 17);
    EXPECT_EQ(answer->domain, "HalvoTestPlatform");
    EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"networkSettingsRequested", "networkSettingsFailed:17"}));
    EXPECT_TRUE(provider->isRunning());  // the adapter decides what follows
}

TEST_F(ProviderTest, NetworkSettingsCompletionRunsExactlyOnce) {
    bringUp();
    // In hold mode the host keeps the completion until the test calls completeHeldSettings or
    // dropHeldSettings.
    host->setSettingsMode(fakes::FakePacketTunnelProviderHost::SettingsMode::hold);

    // Answered later, from another thread, and a second answer is ignored.
    int answers = 0;
    ASSERT_TRUE(adapter->requestNetworkSettings(pushedSettings(), [&](std::optional<ProviderError>) { ++answers; }));
    EXPECT_EQ(answers, 0);  // the callback returns without waiting
    std::thread system([&] { host->completeHeldSettings(); });
    system.join();
    EXPECT_EQ(answers, 1);

    // A host that answers twice.
    class TwiceHost : public fakes::FakePacketTunnelProviderHost {
    public:
        void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings>,
                                      NetworkSettingsCompletion completion) override {
            completion(std::nullopt);
            completion(ProviderError{"X", 1, "late"});
        }
    };
    auto twiceHost = std::make_shared<TwiceHost>();
    PacketTunnelProvider::Options options;
    options.makeAdapter = [] { return std::make_shared<ScriptedOpenVpnAdapter>(); };
    options.loop = &loop;
    auto other = PacketTunnelProvider::create(twiceHost, std::move(options));
    int twiceAnswers = 0;
    std::optional<ProviderError> first;
    // Calls the second provider directly, with the fixture's adapter and session 1. TwiceHost
    // answers twice, yet the adapter's completion runs once and gets the first answer, with no
    // error.
    other->onAdapterNetworkSettings(*adapter, 1, pushedSettings(), [&](std::optional<ProviderError> e) {
        if (++twiceAnswers == 1) first = e;
    });
    EXPECT_EQ(twiceAnswers, 1);
    EXPECT_FALSE(first.has_value());

    // A host that drops the request still releases the adapter, with an error.
    diagnostics.clear();
    std::optional<ProviderError> dropped;
    ASSERT_TRUE(adapter->requestNetworkSettings(std::nullopt, [&](std::optional<ProviderError> e) { dropped = e; }));
    // Dropping the held completion without calling it still answers the adapter, with an error in
    // kNetworkExtensionErrorDomain and code 1.
    host->dropHeldSettings();
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->domain, kNetworkExtensionErrorDomain);
    EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"networkSettingsRequested", "networkSettingsFailed:1"}));
}

// ---- clock ticks ----------------------------------------------------------------

TEST_F(ProviderTest, ClockTickRecordsTheCountersInOrder) {
    bringUp();
    // The positional fields map to bytes in, bytes out, packets in, packets out, errors in and
    // errors out, as the expected metrics below show.
    OpenVpnInterfaceStatistics tunnel{1000, 2000, 10, 20, 1, 2};
    OpenVpnTransportStatistics transport{5000, 6000, 50, 60, std::nullopt};
    struct Case {
        const char* name;
        std::optional<std::chrono::system_clock::time_point> lastReceived;
        std::int64_t age;
    };
    // The age is given in whole milliseconds, truncated: 1,500,700 µs gives 1500 and 400 µs gives
    // 0. A time in the future gives 0, and no packet yet gives -1.
    const std::vector<Case> cases = {
        {"nothing received yet", std::nullopt, -1},
        {"1.5007 s ago", wallNow - std::chrono::microseconds(1'500'700), 1500},
        {"0.4 ms ago", wallNow - std::chrono::microseconds(400), 0},
        {"in the future", wallNow + std::chrono::seconds(3), 0},
        {"exactly now", wallNow, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport.lastPacketReceived = c.lastReceived;
        adapter->setStatistics(tunnel, transport);
        diagnostics.clear();
        ASSERT_TRUE(adapter->emitClockTick());
        const auto records = diagnostics.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].brief(), "adapterTraffic");
        EXPECT_EQ(records[0].metrics, (DiagnosticMetrics{{"transportBytesIn", 5000},
                                                         {"transportBytesOut", 6000},
                                                         {"transportPacketsIn", 50},
                                                         {"transportPacketsOut", 60},
                                                         {"lastReceiveAgeMs", c.age},
                                                         {"tunnelBytesIn", 1000},
                                                         {"tunnelBytesOut", 2000},
                                                         {"tunnelPacketsIn", 10},
                                                         {"tunnelPacketsOut", 20},
                                                         {"tunnelErrorsIn", 1},
                                                         {"tunnelErrorsOut", 2}}));
    }
}

}  // namespace
}  // namespace halvo
