/*
 * Tests the packet tunnel provider through ProviderTest. The fixture drives a scripted OpenVPN
 * adapter, a manual event loop with timers, a host that records cancellations and reasserting
 * changes, and a diagnostics log read as short briefs. A start is refused or left pending until
 * the adapter reports connected, a 30-second time-out fires, or the session ends. A stop completes
 * on disconnected or after 3 s, and later stops chain onto the first. Adapter events and errors
 * carry a session, and those from a session the provider has given up on are recorded but change
 * no state.
 */
#include <gtest/gtest.h>

#include "Tunnel/tests/ProviderTestFixture.h"

namespace halvo {
namespace {

using namespace tunnel_tests;
using Event = OpenVpnAdapterEvent;

// Returns 0 both while the start is still pending and when it has succeeded. Only a failed start
// yields its error code.
std::int64_t codeOf(const StartOutcome& outcome) {
    return outcome && *outcome ? (*outcome)->code : 0;
}

// The codes are numbered from 1 in table order, so busy is 1 and tunnelFailed is 8.
TEST(PacketTunnelErrorTest, DomainCodesAndTexts) {
    const std::vector<std::pair<PacketTunnelErrorCode, const char*>> table = {
        {PacketTunnelErrorCode::busy, "Tunnel is busy."},
        {PacketTunnelErrorCode::missingProfile, "Connect from Halvo VPN to load a server profile."},
        {PacketTunnelErrorCode::credentialsRequired, "The supplied profile requires credentials."},
        {PacketTunnelErrorCode::profileRejected, "OpenVPN rejected the supplied profile."},
        {PacketTunnelErrorCode::connectTimedOut, "OpenVPN connection timed out."},
        {PacketTunnelErrorCode::startCancelled, "OpenVPN start was cancelled."},
        {PacketTunnelErrorCode::disconnected, "OpenVPN disconnected."},
        {PacketTunnelErrorCode::tunnelFailed, "OpenVPN could not maintain the tunnel."},
    };
    std::int64_t expected = 1;
    for (const auto& [code, text] : table) {
        const auto error = tunnelError(code);
        EXPECT_EQ(error, (ProviderError{"HalvoVpnPacketTunnel", expected++, text}));
    }
}

// ---- start -------------------------------------------------------------------

TEST_F(ProviderTest, UnusableOptionsAreRefusedWithCode2) {
    // These options are refused with code 2, named missingProfile. serverId must be non-empty text
    // that is valid UTF-8. ovpn must be non-empty, valid UTF-8 without U+0000, and at most
    // 1,048,576 bytes long.
    struct Case {
        const char* name;
        std::optional<ProviderStartOptions> options;
    };
    // Builds valid options with one key replaced, so each case breaks exactly one rule.
    auto with = [](const char* key, StartOptionValue value) {
        auto options = validOptions();
        options.insert_or_assign(key, std::move(value));
        return std::optional(options);
    };
    // Builds valid options with one key removed.
    auto without = [](const char* key) {
        auto options = validOptions();
        options.erase(key);
        return std::optional(options);
    };
    const std::vector<Case> cases = {
        {"no options", std::nullopt},
        {"empty options", ProviderStartOptions{}},
        {"serverId missing", without("serverId")},
        {"serverId a number", with("serverId", StartOptionValue::number(7))},
        {"serverId a Boolean", with("serverId", StartOptionValue::boolean(true))},
        {"serverId empty", with("serverId", StartOptionValue::text(""))},
        {"serverId not UTF-8", with("serverId", StartOptionValue::text("de\xff"))},
        {"ovpn missing", without("ovpn")},
        {"ovpn a number", with("ovpn", StartOptionValue::number(1))},
        {"ovpn empty", with("ovpn", StartOptionValue::text(""))},
        {"ovpn holding U+0000", with("ovpn", StartOptionValue::text(std::string("client\0remote", 13)))},
        {"ovpn one byte too long", with("ovpn", StartOptionValue::text(std::string(1'048'577, 'a')))},
        {"ovpn overlong encoding", with("ovpn", StartOptionValue::text("client \xC0\x80"))},
        {"ovpn surrogate", with("ovpn", StartOptionValue::text("client \xED\xA0\x80"))},
        {"ovpn above U+10FFFF", with("ovpn", StartOptionValue::text("client \xF4\x90\x80\x80"))},
        {"ovpn truncated sequence", with("ovpn", StartOptionValue::text("client \xE2\x82"))},
        {"ovpn stray continuation", with("ovpn", StartOptionValue::text("\x80 client"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        diagnostics.clear();
        auto outcome = start(c.options);
        ASSERT_TRUE(outcome->has_value());
        EXPECT_EQ(**outcome, tunnelError(PacketTunnelErrorCode::missingProfile));
        EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"providerStarted", "profileRejected:2"}));
    }
    EXPECT_EQ(adaptersMade, 0);  // refused before the adapter was needed
    // A refused start leaves nothing pending for a later caller.
    EXPECT_FALSE(provider->hasPendingStart());
}

// 524,288 two-byte characters make exactly 1,048,576 bytes, the same size as the ASCII case. Both
// are accepted, so the cap is measured in bytes rather than characters.
TEST_F(ProviderTest, ProfileSizeLimitCountsUtf8Bytes) {
    struct Case {
        const char* name;
        std::string profile;
    };
    std::string twoByte;
    for (int i = 0; i < 524'288; ++i) twoByte += "\xC3\xA9";  // é
    const std::vector<Case> cases = {
        {"exactly 1,048,576 ASCII bytes", std::string(1'048'576, 'a')},
        {"524,288 two-byte characters", twoByte},
        {"four-byte characters", "client \xF0\x9F\x94\x92 \xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = start(validOptions(c.profile));
        EXPECT_FALSE(outcome->has_value());  // accepted: waits for the session
        // The stop followed by disconnected returns the provider to idle, so the next case can
        // start.
        stop();
        event(Event::disconnected);
    }
    const auto applied = adapter->appliedConfigurations();
    ASSERT_EQ(applied.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The applied configuration is the profile's bytes followed by a single zero byte.
        std::vector<std::uint8_t> expected(cases[i].profile.begin(), cases[i].profile.end());
        expected.push_back(0);
        EXPECT_EQ(applied[i].fileContent, expected);  // exactly one zero byte at the end
        EXPECT_TRUE(applied[i].tunPersist);
        EXPECT_EQ(applied[i].clockTickIntervalMs, 5000);
    }
}

// Busy (code 1) is checked before the options, so even missing options are answered with busy and
// leave no profileRejected record.
TEST_F(ProviderTest, RefusalsComeInOrder) {
    // Busy comes before the option checks.
    auto first = start();
    diagnostics.clear();
    auto busy = start(std::nullopt);
    EXPECT_EQ(codeOf(*busy), 1);
    EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"providerStarted"}));
    stop();
    event(Event::disconnected);

    // A rejected profile is code 4 whatever its autologin would be.
    ScriptedOpenVpnAdapter::Script rejecting;
    rejecting.applyError = OpenVpnAdapterError::make(kOpenVpnConfigurationFailure, false, "bad directive");
    rejecting.autologin = false;
    adapter->setScript(rejecting);
    diagnostics.clear();
    EXPECT_EQ(codeOf(*start()), 4);
    EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"providerStarted", "profileRejected:4"}));

    // An accepted profile that needs credentials is code 3 and never connects.
    ScriptedOpenVpnAdapter::Script credentials;
    credentials.autologin = false;
    adapter->setScript(credentials);
    diagnostics.clear();
    // A credentials refusal never reaches connect and leaves no time-out timer behind.
    const auto connectsBefore = adapter->connectCount();
    EXPECT_EQ(codeOf(*start()), 3);
    EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"providerStarted", "profileRejected:3"}));
    EXPECT_EQ(adapter->connectCount(), connectsBefore);
    EXPECT_FALSE(provider->isRunning());
    EXPECT_EQ(loop.pendingTimerCount(), 0u);
}

TEST_F(ProviderTest, StartConnectsOverTheTapAndSucceedsOnConnected) {
    auto outcome = start();
    EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"providerStarted", "profileAccepted"}));
    EXPECT_FALSE(outcome->has_value());
    EXPECT_TRUE(provider->hasPendingStart());
    EXPECT_EQ(adapter->connectCount(), 1u);
    // The adapter is handed the provider's tap flow, and the tap wraps the host's packet flow.
    EXPECT_EQ(adapter->latestFlow(), provider->atlasFlowIfCreated());
    EXPECT_EQ(provider->atlasFlowIfCreated()->flow(), host->packetFlow());
    EXPECT_TRUE(adapter->hasDelegate());

    event(Event::connected);
    ASSERT_TRUE(outcome->has_value());
    EXPECT_FALSE(outcome->value().has_value());
    EXPECT_TRUE(provider->isRunning());
    EXPECT_FALSE(provider->hasPendingStart());

    // The time-out was cancelled: nothing happens at 30 s.
    diagnostics.clear();
    // 31 s is past the 30-second start time-out.
    loop.advance(31s);
    EXPECT_TRUE(diagnostics.briefs().empty());
    EXPECT_EQ(loop.pendingTimerCount(), 0u);
}

TEST_F(ProviderTest, BusyWhileStartingRunningOrStopping) {
    auto first = start();
    // Only the second caller is refused. The first start stays pending and still succeeds on
    // connected.
    EXPECT_EQ(codeOf(*start()), 1);  // the second caller only
    EXPECT_FALSE(first->has_value());
    event(Event::connected);
    EXPECT_TRUE(first->has_value());
    EXPECT_EQ(codeOf(*start()), 1);  // running
    stop();
    EXPECT_EQ(codeOf(*start()), 1);  // stopping
    EXPECT_EQ(adapter->connectCount(), 1u);
}

TEST_F(ProviderTest, StartTimesOutAfterThirtySeconds) {
    auto outcome = start();
    // At 29,999 ms the start is still pending. The extra millisecond reaches the 30 s time-out,
    // which fails the start with code 5 and disconnects the adapter once.
    loop.advance(29'999ms);
    EXPECT_FALSE(outcome->has_value());
    diagnostics.clear();
    loop.advance(1ms);
    EXPECT_EQ(codeOf(*outcome), 5);
    EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"adapterError:5"}));
    EXPECT_TRUE(diagnostics.records()[0].metrics.empty());
    EXPECT_EQ(adapter->disconnectCount(), 1u);

    // The session's end that follows returns the provider to idle quietly.
    diagnostics.clear();
    event(Event::disconnected);
    EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"adapterEvent:0", "providerStopped"}));
    // The start had already failed, so the session's end asks the host for no cancellation.
    EXPECT_TRUE(host->cancellations().empty());
}

TEST_F(ProviderTest, ALateConnectedThatNobodyWaitsForIsDisconnected) {
    auto outcome = start();
    loop.advance(30s);
    event(Event::connected);
    EXPECT_FALSE(provider->isRunning());
    // Nobody waits for this connected, so the provider disconnects the session instead of running.
    EXPECT_EQ(adapter->disconnectCount(), 2u);  // the time-out's and this one
}

// ---- stop ---------------------------------------------------------------------

TEST_F(ProviderTest, StopWhileIdleCompletesAtOnce) {
    // With nothing to stop, the completion runs at once. The userInitiated reason is recorded as
    // 1.
    auto done = stop(ProviderStopReason::userInitiated);
    EXPECT_EQ(*done, 1);
    EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"providerStopRequested:1"}));
    EXPECT_EQ(adaptersMade, 0);
}

TEST_F(ProviderTest, StopDuringStartCancelsTheStartFirst) {
    auto outcome = start();
    // This second start is refused as busy.
    provider->startTunnel(std::nullopt, nullptr);  // an empty completion is tolerated
    loop.runUntilIdle();
    auto done = std::make_shared<int>(0);
    // The stop first fails the pending start with code 6, then waits for the session to end before
    // it completes.
    provider->stopTunnel(ProviderStopReason::superseded, [&, done] {
        EXPECT_EQ(codeOf(*outcome), 6);  // the start completed before the stop
        ++*done;
    });
    loop.runUntilIdle();
    EXPECT_EQ(codeOf(*outcome), 6);
    EXPECT_EQ(*done, 0);
    EXPECT_EQ(adapter->disconnectCount(), 1u);
    event(Event::disconnected);
    EXPECT_EQ(*done, 1);
    EXPECT_EQ(loop.pendingTimerCount(), 0u);  // both time-outs cancelled
}

TEST_F(ProviderTest, TwoStopsAreChainedAndTheAdapterIsAskedOnce) {
    bringUp();
    diagnostics.clear();
    auto first = stop(ProviderStopReason::userInitiated);
    loop.advance(1s);
    // The second stop joins the first: it adds no disconnect and no second timer.
    auto second = stop(ProviderStopReason::providerDisabled);
    EXPECT_EQ(adapter->disconnectCount(), 1u);
    EXPECT_EQ(loop.pendingTimerCount(), 1u);
    order.clear();
    event(Event::disconnected);
    EXPECT_EQ(*first, 1);
    EXPECT_EQ(*second, 1);
    EXPECT_EQ(order, (std::vector<std::string>{"stop", "stop"}));
    // Both requests are recorded with their own reasons, and both completions run on the single
    // disconnected.
    EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"providerStopRequested:1", "providerStopRequested:5",
                                                              "adapterEvent:0", "providerStopped"}));
    EXPECT_TRUE(host->cancellations().empty());
    EXPECT_FALSE(provider->isRunning());
}

// The time-out counts from the first stop. With the first at 0 s and the second at 2 s, both
// complete together at 3 s.
TEST_F(ProviderTest, StopTimesOutThreeSecondsAfterTheFirstStop) {
    bringUp();
    auto first = stop();
    loop.advance(2s);
    auto second = stop();
    diagnostics.clear();
    loop.advance(999ms);
    EXPECT_EQ(*first, 0);
    loop.advance(1ms);
    EXPECT_EQ(*first, 1);
    EXPECT_EQ(*second, 1);
    EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"providerStopTimedOut", "providerStopped"}));
    EXPECT_FALSE(provider->isRunning());
    EXPECT_FALSE(provider->hasPendingStop());
}

TEST_F(ProviderTest, TheStopTimeOutRecordsEvenWhenTheProviderIsGone) {
    bringUp();
    auto done = stop();
    // The host is detached and the provider destroyed. The pending stop timer must still be able
    // to write its record.
    host->attach({});
    provider.reset();
    loop.runUntilIdle();
    diagnostics.clear();
    loop.advance(3s);
    EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"providerStopTimedOut"}));
}

TEST_F(ProviderTest, ANewStartAfterAStopReusesTheAdapterAndTheTap) {
    bringUp();
    const auto tap = provider->atlasFlowIfCreated();
    stop();
    event(Event::disconnected);
    auto again = start();
    event(Event::connected);
    EXPECT_TRUE(again->has_value());
    EXPECT_TRUE(provider->isRunning());
    // Only one adapter is ever made, and the restart uses the same tap.
    EXPECT_EQ(adaptersMade, 1);
    EXPECT_EQ(provider->atlasFlowIfCreated(), tap);
    EXPECT_EQ(adapter->connectCount(), 2u);
}

// ---- events -----------------------------------------------------------------------

TEST_F(ProviderTest, DisconnectedWhileStartingFailsTheStartWithoutCancelling) {
    auto outcome = start();
    diagnostics.clear();
    event(Event::disconnected);
    // Code 7 fails the pending start. No host cancellation follows, because the start itself
    // reports the failure.
    EXPECT_EQ(codeOf(*outcome), 7);
    EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"adapterEvent:0", "providerStopped"}));
    EXPECT_TRUE(host->cancellations().empty());
    EXPECT_EQ(loop.pendingTimerCount(), 0u);
}

TEST_F(ProviderTest, DisconnectedWhileRunningResetsTheTapAndCancelsTheTunnel) {
    bringUp();
    ASSERT_TRUE(trafficSnapshot().has_value());  // opens a lease
    ASSERT_TRUE(writeThroughTap());
    diagnostics.clear();
    event(Event::disconnected);
    EXPECT_FALSE(provider->isRunning());
    ASSERT_EQ(host->cancellations().size(), 1u);
    // A running tunnel that loses its session is cancelled through the host with error 7. The
    // host's follow-up stop finds the provider idle and completes at once, recorded with reason 2.
    EXPECT_EQ(host->cancellations()[0], tunnelError(PacketTunnelErrorCode::disconnected));
    // The host stopped the provider as the system would; it was idle already.
    EXPECT_EQ(host->platformStopsCompleted(), 1u);
    EXPECT_EQ(diagnostics.briefs(),
              (std::vector<std::string>{"adapterEvent:0", "providerStopped", "providerStopRequested:2"}));
    // The tap was reset: the counted packet is gone and the lease ended.
    ASSERT_TRUE(writeThroughTap());
    // A reset tap has no lease, so the first snapshot after it drops whatever was written. Zero
    // here shows the lease ended, not only that the counts were cleared.
    bringUp();
    EXPECT_EQ(trafficSnapshot()->activity.packets, 0);
}

TEST_F(ProviderTest, DisconnectedWhileStoppingCompletesTheStopOnly) {
    bringUp();
    auto done = stop();
    event(Event::disconnected);
    EXPECT_EQ(*done, 1);
    EXPECT_TRUE(host->cancellations().empty());
}

// While a stop is pending, a connected only triggers another disconnect. The running and stopping
// state stays until the session ends.
TEST_F(ProviderTest, ConnectedAfterAStopRequestDisconnects) {
    bringUp();
    stop();
    const auto before = adapter->disconnectCount();
    event(Event::connected);
    EXPECT_EQ(adapter->disconnectCount(), before + 1);
    EXPECT_TRUE(provider->isRunning());  // left as it was until the session ends
    EXPECT_TRUE(provider->hasPendingStop());
}

// Reasserting turns on only for reconnecting while running. Connected or the session's end turns
// it off, and while starting or stopping reconnecting changes nothing. The host sees exactly four
// changes.
TEST_F(ProviderTest, ReassertingFollowsReconnectingWhileRunningOnly) {
    auto outcome = start();
    event(Event::reconnecting);  // starting: nothing
    EXPECT_FALSE(host->reasserting());
    event(Event::connected);
    event(Event::reconnecting);
    EXPECT_TRUE(provider->reasserting());
    EXPECT_TRUE(host->reasserting());
    event(Event::connected);
    EXPECT_FALSE(host->reasserting());
    event(Event::reconnecting);
    EXPECT_TRUE(host->reasserting());
    stop();
    event(Event::reconnecting);  // stopping: stays as it was
    EXPECT_TRUE(host->reasserting());
    event(Event::disconnected);  // the end clears it
    EXPECT_FALSE(host->reasserting());
    EXPECT_EQ(host->reassertingChanges(), (std::vector<bool>{true, false, true, false}));
}

TEST_F(ProviderTest, EveryEventIsRecordedWithItsCode) {
    bringUp();
    diagnostics.clear();
    // Codes 3 through 19 make 17 events. Each is recorded with its own code and none of them stops
    // the tunnel.
    for (int code = 3; code <= 19; ++code) event(static_cast<Event>(code));
    const auto briefs = diagnostics.briefs();
    ASSERT_EQ(briefs.size(), 17u);
    for (int code = 3; code <= 19; ++code) EXPECT_EQ(briefs[code - 3], "adapterEvent:" + std::to_string(code));
    EXPECT_TRUE(provider->isRunning());
}

// ---- errors ------------------------------------------------------------------------

TEST_F(ProviderTest, FatalFlagTable) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> flag;
        bool fatal;
    };
    const std::vector<Case> cases = {
        {"true", true, true},       {"number 1", 1, true},    {"number 1.0", 1.0, true},
        {"false", false, false},    {"number 0", 0, false},   {"number 2", 2, false},
        {"text \"true\"", "true", false}, {"null", nullptr, false}, {"missing", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bringUp();
        diagnostics.clear();
        OpenVpnAdapterError error;
        error.code = 42;
        if (c.flag) error.userInfo[kOpenVpnAdapterErrorFatalKey] = *c.flag;
        adapter->emitError(error);
        // Recorded on the adapter's queue, before the main queue runs.
        ASSERT_EQ(diagnostics.records().size(), 1u);
        EXPECT_EQ(diagnostics.records()[0].brief(), "adapterError:42");
        EXPECT_EQ(diagnostics.records()[0].metrics, (DiagnosticMetrics{{"fatal", c.fatal ? 1 : 0}}));
        loop.runUntilIdle();
        EXPECT_EQ(provider->isRunning(), !c.fatal);
        // Back to idle for the next case.
        if (provider->isRunning()) stop();
        event(Event::disconnected);
        ASSERT_FALSE(provider->isRunning());
    }
}

TEST_F(ProviderTest, FatalErrorWhileStartingFailsTheStartAndDisconnects) {
    auto outcome = start();
    fatal();
    // A fatal error during start fails the start with code 8 and disconnects, without a host
    // cancellation.
    EXPECT_EQ(codeOf(*outcome), 8);
    EXPECT_EQ(adapter->disconnectCount(), 1u);
    EXPECT_TRUE(host->cancellations().empty());
    EXPECT_EQ(loop.pendingTimerCount(), 0u);
}

// A fatal error while running cancels through the host with tunnelFailed. It also disconnects the
// session once, and the later disconnected causes no second cancellation.
TEST_F(ProviderTest, FatalErrorWhileRunningCancelsTheTunnelAndDisconnectsTheSession) {
    bringUp();
    diagnostics.clear();
    fatal(20);
    EXPECT_FALSE(provider->isRunning());
    ASSERT_EQ(host->cancellations().size(), 1u);
    EXPECT_EQ(host->cancellations()[0], tunnelError(PacketTunnelErrorCode::tunnelFailed));
    EXPECT_EQ(host->platformStopsCompleted(), 1u);
    // Mended: the session is asked to end too, so it cannot outlive the tunnel.
    EXPECT_EQ(adapter->disconnectCount(), 1u);
    event(Event::disconnected);
    EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"adapterError:20", "providerStopRequested:2",
                                                              "adapterEvent:0", "providerStopped"}));
    EXPECT_EQ(host->cancellations().size(), 1u);
}

TEST_F(ProviderTest, FatalErrorWhileIdleOrStoppingOnlyRecords) {
    bringUp();
    stop();
    event(Event::disconnected);
    diagnostics.clear();
    fatal();  // idle
    // fatal() without an argument emits code 74. Idle, the error is only recorded.
    EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"adapterError:74"}));
    EXPECT_TRUE(host->cancellations().empty());

    bringUp();
    auto done = stop();
    const auto disconnects = adapter->disconnectCount();
    // While stopping, a fatal error neither disconnects again nor completes the pending stop.
    fatal();  // stopping
    EXPECT_EQ(adapter->disconnectCount(), disconnects);
    EXPECT_TRUE(host->cancellations().empty());
    EXPECT_EQ(*done, 0);
    EXPECT_TRUE(provider->hasPendingStop());
}

// ---- sessions the provider gave up on ---------------------------------------------------

TEST_F(ProviderTest, ALateDisconnectedOfATimedOutSessionLeavesTheNewStartAlone) {
    // Only the current session's connected completes the second start. The old session's
    // disconnected and connected are ignored.
    auto first = start();
    const auto oldSession = provider->currentSession();
    loop.advance(30s);
    EXPECT_EQ(codeOf(*first), 5);

    auto second = start();
    ASSERT_NE(provider->currentSession(), oldSession);
    event(oldSession, Event::disconnected);  // the first session ends late
    EXPECT_FALSE(second->has_value());      // without the mend: error 7 here
    EXPECT_TRUE(provider->hasPendingStart());
    event(oldSession, Event::connected);
    EXPECT_FALSE(second->has_value());
    event(Event::connected);
    ASSERT_TRUE(second->has_value());
    EXPECT_FALSE(second->value().has_value());
}

// After a stop time-out a new session is running. The old session's late end and fatal error must
// neither stop it, disconnect it, nor reset the tap.
TEST_F(ProviderTest, ALateEndOfAStopTimedOutSessionLeavesTheNextSessionRunning) {
    bringUp();
    const auto oldSession = provider->currentSession();
    stop();
    loop.advance(3s);
    bringUp();
    const auto disconnects = adapter->disconnectCount();
    diagnostics.clear();
    event(oldSession, Event::disconnected);
    adapter->emitError(oldSession, OpenVpnAdapterError::make(20, true));
    loop.runUntilIdle();
    EXPECT_TRUE(provider->isRunning());
    EXPECT_TRUE(host->cancellations().empty());
    EXPECT_EQ(adapter->disconnectCount(), disconnects);
    // Both are still recorded.
    EXPECT_EQ(diagnostics.briefs(), (std::vector<std::string>{"adapterEvent:0", "adapterError:20"}));
    ASSERT_TRUE(trafficSnapshot().has_value());  // the tap was not reset under the new session
}

}  // namespace
}  // namespace halvo
