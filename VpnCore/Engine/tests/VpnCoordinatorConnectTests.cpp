/*
 * Checks VpnCoordinator's connect and disconnect against a scripted FakeTunnelDriver on a
 * virtual-clock loop, so deadlines and poll intervals pass only when a test calls advance().
 * Single-scenario tests use the CoordinatorTest fixture, whose listener keeps raw snapshots and
 * checks revisions on teardown. Table-driven tests build a fresh loop, driver and coordinator per
 * case, so no token, flag or scheduled step carries over between cases, and record publications as
 * text through recordPublished. Outcomes are compared as describe() text, "<error or ok>
 * <snapshot>", so one string checks both the answer and the snapshot it carried.
 */
#include "VpnCore/Engine/tests/CoordinatorFixture.h"

#include <gtest/gtest-spi.h>

namespace halvo {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Step = FakeTunnelDriver::Step;

// A platform error rather than one of the engine's own failures. The cases below expect a connect
// to report it as connect_failed, whether it comes from the configuration read, the preparation or
// the start, while a TunnelDriverError holding a VpnFailure keeps its own code.
const TunnelDriverError kPlatformFailure = PlatformError{kCocoaErrorDomain, 4097, "connection interrupted"};

// ---- entry checks ----------------------------------------------------------

std::string repeat(const std::string& unit, std::size_t times) {
    // Concatenates `times` copies of `unit`; reserving the exact total first keeps the
    // megabyte-sized profiles below from reallocating as they grow.
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// The profile limit is counted in UTF-8 bytes, not characters: 349,525 three-byte signs make
// 1,048,575 bytes, so one more ASCII byte lands exactly on kMaxProfileBytes and is accepted, and
// two more exceed it by one. Availability is checked before the arguments, and only an empty
// server is refused, so a blank one passes.
TEST_F(CoordinatorTest, ConnectEntryChecks) {
    struct Case {
        const char* name;
        bool available;
        std::string server;
        std::string profile;
        // Any other value is the raw failure code the refused connect must answer.
        const char* expected;  // "accepted": passed the checks and read the configuration
    };
    const std::string euro = "\xE2\x82\xAC";          // 3 bytes
    const std::string eAcute = "\xC3\xA9";            // 2 bytes
    const std::string emoji = "\xF0\x9F\x8C\x8D";     // 4 bytes
    const Case cases[] = {
        {"unavailable beats an empty profile", false, "de-1", "", "engine_unavailable"},
        {"empty server", true, "", "p", "invalid_profile"},
        {"empty profile", true, "de-1", "", "invalid_profile"},
        {"blank server passes", true, "   ", "p", "accepted"},
        {"exactly 1,048,576 ASCII bytes", true, "de-1", std::string(1'048'576, 'a'), "accepted"},
        {"1,048,577 ASCII bytes", true, "de-1", std::string(1'048'577, 'a'), "invalid_profile"},
        {"349,525 euro signs + 1 byte = 1,048,576", true, "de-1", repeat(euro, 349'525) + "a", "accepted"},
        {"349,525 euro signs + 2 bytes = 1,048,577", true, "de-1", repeat(euro, 349'525) + "ab", "invalid_profile"},
        {"262,144 four-byte characters = 1,048,576", true, "de-1", repeat(emoji, 262'144), "accepted"},
        {"524,289 two-byte characters = 1,048,578", true, "de-1", repeat(eAcute, 524'289), "invalid_profile"},
    };
    // An accepted connect reads the configuration, sees it disabled and answers
    // permission_required, so no case goes on to prepare or start the tunnel.
    driver->read.answer = false;  // an accepted connect ends at the configuration check
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver->isAvailable = c.available;
        // The read count tells the two kinds of answer apart: an accepted connect reads the
        // configuration exactly once, a refused one not at all.
        const int readsBefore = driver->read.calls;
        auto outcome = run(coordinator->connect(c.server, c.profile));
        // No case waits on a timer, so running the posted work is enough for every outcome to be
        // ready.
        loop.runUntilIdle();
        ASSERT_TRUE(outcome->has_value());
        if (std::string(c.expected) == "accepted") {
            EXPECT_EQ((*outcome)->error, VpnFailure::permissionRequired);
            EXPECT_EQ(driver->read.calls, readsBefore + 1);
        } else {
            EXPECT_EQ(rawValue(*(*outcome)->error), c.expected);
            EXPECT_EQ(driver->read.calls, readsBefore) << "a refused connect touches nothing";
        }
    }
    // Neither refusals nor permission_required answers publish a status or start the tunnel.
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(driver->startCalls, 0);
}

// ---- the paths of one connect ----------------------------------------------

struct ConnectCase {
    const char* name;
    // The tunnel's phase and server before the connect, set without notifying the coordinator.
    VpnPhase tunnel = VpnPhase::disconnected;
    std::optional<std::string> tunnelServer = std::nullopt;
    TunnelResult<bool> read = true;
    TunnelResult<void> prepare = {};
    std::optional<TunnelDriverError> startError = std::nullopt;
    std::vector<Step> timeline = {};
    // Expected describe() text of the connect's outcome.
    std::string outcome = {};
    // Expected publications in order; empty when the connect publishes nothing.
    Strings published = {};
    // Expected driver start() and stop() calls; a stop is expected only where the connect gave up
    // at its deadline.
    int starts = 0;
    int stops = 0;
};

// Connecting to the server the tunnel already serves answers ok at once and publishes connected
// without a start, while any other busy tunnel is refused with the initial, unpublished snapshot.
// After the start, disconnected is tolerated until the tunnel has been active; dropping back,
// disconnecting or failed then ends the connect with connect_failed and a failed snapshot carrying
// that code.
TEST_F(CoordinatorTest, ConnectPaths) {
    const ConnectCase cases[] = {
        {.name = "configuration read fails with our failure",
         .read = failure(TunnelDriverError(VpnFailure::configurationFailed)),
         .outcome = "configuration_failed disconnected"},
        {.name = "configuration read fails with a platform error",
         .read = failure(kPlatformFailure),
         .outcome = "connect_failed disconnected"},
        {.name = "configuration not enabled", .read = false, .outcome = "permission_required disconnected"},
        {.name = "already connected to this server",
         .tunnel = VpnPhase::connected,
         .tunnelServer = "de-1",
         .outcome = "ok connected(de-1)",
         .published = {"connected(de-1)"}},
        {.name = "connected to another server",
         .tunnel = VpnPhase::connected,
         .tunnelServer = "fr-2",
         .outcome = "operation_in_progress disconnected"},
        {.name = "tunnel reconnecting",
         .tunnel = VpnPhase::reconnecting,
         .tunnelServer = "de-1",
         .outcome = "operation_in_progress disconnected"},
        {.name = "tunnel disconnecting",
         .tunnel = VpnPhase::disconnecting,
         .tunnelServer = "de-1",
         .outcome = "operation_in_progress disconnected"},
        // A tunnel lost with its service is no longer busy: the next connect
        // starts a new one, and the old failure does not end it.
        {.name = "tunnel failed: a new tunnel starts",
         .tunnel = VpnPhase::failed,
         .tunnelServer = "de-1",
         .timeline = {{200ms, VpnPhase::connecting}, {900ms, VpnPhase::connected}},
         .outcome = "ok connected(de-1)",
         .published = {"connecting(de-1)", "connected(de-1)"},
         .starts = 1},
        {.name = "tunnel failed, and the new one fails too",
         .tunnel = VpnPhase::failed,
         .tunnelServer = "de-1",
         .timeline = {{200ms, VpnPhase::connecting}, {500ms, VpnPhase::failed}},
         .outcome = "connect_failed failed(de-1,connect_failed)",
         .published = {"connecting(de-1)", "failed(de-1,connect_failed)"},
         .starts = 1},
        {.name = "preparation fails with a platform error",
         .prepare = failure(kPlatformFailure),
         .outcome = "connect_failed disconnected"},
        {.name = "preparation fails with our failure",
         .prepare = failure(TunnelDriverError(VpnFailure::engineUnavailable)),
         .outcome = "engine_unavailable disconnected"},
        {.name = "start refused: permission required",
         .startError = TunnelDriverError(VpnFailure::permissionRequired),
         .outcome = "permission_required failed(de-1,permission_required)",
         .published = {"connecting(de-1)", "failed(de-1,permission_required)"},
         .starts = 1},
        {.name = "start refused by the platform",
         .startError = kPlatformFailure,
         .outcome = "connect_failed failed(de-1,connect_failed)",
         .published = {"connecting(de-1)", "failed(de-1,connect_failed)"},
         .starts = 1},
        {.name = "disconnected for a few polls, then connecting, then connected",
         .timeline = {{350ms, VpnPhase::connecting}, {1200ms, VpnPhase::connected}},
         .outcome = "ok connected(de-1)",
         .published = {"connecting(de-1)", "connected(de-1)"},
         .starts = 1},
        {.name = "reconnecting on the way",
         .timeline = {{200ms, VpnPhase::reconnecting}, {700ms, VpnPhase::connected}},
         .outcome = "ok connected(de-1)",
         .published = {"connecting(de-1)", "reconnecting(de-1)", "connected(de-1)"},
         .starts = 1},
        {.name = "connecting, then back to disconnected",
         .timeline = {{200ms, VpnPhase::connecting}, {500ms, VpnPhase::disconnected}},
         .outcome = "connect_failed failed(de-1,connect_failed)",
         .published = {"connecting(de-1)", "failed(de-1,connect_failed)"},
         .starts = 1},
        {.name = "tunnel reports disconnecting",
         .timeline = {{200ms, VpnPhase::disconnecting}},
         .outcome = "connect_failed failed(de-1,connect_failed)",
         // The driver's change callback shows the phase before the poll fails the connect.
         .published = {"connecting(de-1)", "disconnecting(de-1)", "failed(de-1,connect_failed)"},
         .starts = 1},
        {.name = "tunnel reports failed",
         .timeline = {{200ms, VpnPhase::connecting}, {300ms, VpnPhase::failed}},
         .outcome = "connect_failed failed(de-1,connect_failed)",
         .published = {"connecting(de-1)", "failed(de-1,connect_failed)"},
         .starts = 1},
        {.name = "connected at 39.9 s",
         .timeline = {{39'900ms, VpnPhase::connected}},
         .outcome = "ok connected(de-1)",
         .published = {"connecting(de-1)", "connected(de-1)"},
         .starts = 1},
        {.name = "connected at 40 s is too late for the poll",
         .timeline = {{40s, VpnPhase::connected, /*notify=*/false}},
         .outcome = "connect_failed failed(de-1,connect_failed)",
         .published = {"connecting(de-1)", "failed(de-1,connect_failed)"},
         .starts = 1,
         .stops = 1},
        {.name = "never connects",
         .outcome = "connect_failed failed(de-1,connect_failed)",
         .published = {"connecting(de-1)", "failed(de-1,connect_failed)"},
         .starts = 1,
         .stops = 1},
        {.name = "still connecting at the deadline",
         .timeline = {{1s, VpnPhase::connecting}},
         .outcome = "connect_failed failed(de-1,connect_failed)",
         .published = {"connecting(de-1)", "failed(de-1,connect_failed)"},
         .starts = 1,
         .stops = 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MainLoop caseLoop(MainLoop::Mode::virtualClock);
        auto caseDriver = std::make_shared<FakeTunnelDriver>(caseLoop);
        auto caseCoordinator = VpnCoordinator::create(caseDriver, 0.1, 40, 15, &caseLoop);
        const auto seen = recordPublished(*caseCoordinator);
        caseDriver->setServerID(c.tunnelServer);
        // Set silently so that the only publications recorded are the connect's own.
        caseDriver->setPhase(c.tunnel, false);
        caseDriver->read.answer = c.read;
        caseDriver->prepare.answer = c.prepare;
        caseDriver->startError = c.startError;
        caseDriver->startTimeline = c.timeline;

        // The preparation is not held, so the start is submitted during this first run and the 40
        // s deadline falls at exactly 40,000 ms on the case loop's clock.
        auto outcome = spawnWithResult(caseLoop, caseCoordinator->connect("de-1", "client\nremote x 1194\n"));
        caseLoop.runUntilIdle();
        // One millisecond short of the deadline; the cases that expect a stop are exactly the ones
        // that give up at the deadline, so their outcome must still be pending here.
        caseLoop.advance(39'999ms);
        if (c.stops == 1) {
            EXPECT_FALSE(outcome->has_value()) << "gave up before its deadline";
        }
        // Reaches the deadline. The "connected at 40 s" step fires at the same instant without
        // notifying, and the expected outcome shows the last poll does not count it.
        caseLoop.advance(1ms);
        ASSERT_TRUE(outcome->has_value());
        EXPECT_EQ(describe(**outcome), c.outcome);
        EXPECT_EQ(*seen, c.published);
        EXPECT_EQ(caseDriver->startCalls, c.starts);
        EXPECT_EQ(caseDriver->stopCalls, c.stops);
        // The fake records a start only after its startError check, so `started` is compared only
        // where the start was accepted; the profile must arrive byte for byte, newlines included.
        if (c.starts == 1 && !c.startError) {
            ASSERT_EQ(caseDriver->started.size(), 1u);
            EXPECT_EQ(caseDriver->started[0], std::make_pair(std::string("de-1"), std::string("client\nremote x 1194\n")));
        }
    }
}

// With overridePrepare false the fake falls back to TunnelDriver::prepareStart and counts no
// preparation. The first resume of the spawned task already reaches start(), so the default
// preparation finishes without a trip through the loop. The phase is then set without notifying,
// so only the poll 100 ms later can observe connected and end the connect.
TEST_F(CoordinatorTest, DefaultPreparationGoesStraightFromTheConfigurationCheckToTheStart) {
    driver->overridePrepare = false;
    auto outcome = run(coordinator->connect("de-1", "p"));
    EXPECT_EQ(loop.runUntilIdle(1), 1u);  // only the spawn's first resume
    EXPECT_EQ(driver->startCalls, 1) << "no loop trip between the checks and the start";
    EXPECT_EQ(driver->prepare.calls, 0);
    driver->setPhase(VpnPhase::connected, false);
    loop.advance(100ms);
    EXPECT_EQ(describe(**outcome), "ok connected(de-1)");
}

// The preparation is held for a simulated minute, far beyond the 40 s connect timeout. The connect
// must still be waiting 39.9 s after the release and fail at 40 s, showing the deadline starts
// only when start() is submitted. No timer may remain once the outcome is delivered.
TEST_F(CoordinatorTest, DeadlineCountsFromTheSubmittedStartNotFromThePreparation) {
    driver->prepare.held = true;
    auto outcome = run(coordinator->connect("de-1", "p"));
    loop.runUntilIdle();
    loop.advance(60s);  // the user takes a minute to approve
    EXPECT_EQ(driver->startCalls, 0);
    driver->prepare.release();
    loop.advance(39'900ms);
    EXPECT_FALSE(outcome->has_value());
    loop.advance(100ms);
    EXPECT_EQ(describe(**outcome), "connect_failed failed(de-1,connect_failed)");
    EXPECT_EQ(loop.pendingTimerCount(), 0u) << "no poll left scheduled after the outcome";
}

// Giving up at the deadline stops the tunnel once and arms the late-start stop. The fake's stop
// timeline sits on the loop, which is not advanced, so the tunnel stays connected. Each later
// notification that finds it connected stops it again, one stop per notification, and the
// snapshot, revision included, does not change.
TEST_F(CoordinatorTest, AfterAMissedDeadlineALateConnectedTunnelIsStoppedSilently) {
    auto outcome = run(coordinator->connect("de-1", "p"));
    loop.advance(40s);
    ASSERT_TRUE(outcome->has_value());
    ASSERT_EQ(driver->stopCalls, 1);
    const auto before = coordinator->snapshot();

    tunnelIs(VpnPhase::connected, "de-1");
    driver->notifyChange();
    driver->notifyChange();
    EXPECT_EQ(driver->stopCalls, 3) << "every re-evaluation that sees it connected stops it";
    EXPECT_EQ(coordinator->snapshot(), before) << "and publishes nothing";
}

// A connect that takes the already-connected shortcut must disarm the late-start stop left by the
// earlier missed deadline. Otherwise the next change notification would stop the tunnel this
// connect has just reported as connected.
TEST_F(CoordinatorTest, ShortcutConnectClearsTheLateStartStop) {
    auto first = run(coordinator->connect("de-1", "p"));
    loop.advance(40s);  // missed deadline: late-start stop armed
    ASSERT_EQ(describe(**first), "connect_failed failed(de-1,connect_failed)");

    tunnelIs(VpnPhase::connected, "de-1");  // came up late, nobody re-evaluated yet
    auto second = run(coordinator->connect("de-1", "p"));
    loop.runUntilIdle();
    EXPECT_EQ(describe(**second), "ok connected(de-1)");
    const int stops = driver->stopCalls;

    driver->notifyChange();
    auto status = run(coordinator->getStatus());
    loop.runUntilIdle();
    EXPECT_EQ(driver->stopCalls, stops) << "the tunnel just reported connected must not be stopped";
    EXPECT_EQ(describe(**status), "connected(de-1)");
}

// ---- overlapping requests --------------------------------------------------

TEST_F(CoordinatorTest, ConnectIsRefusedWhileAConnectOrADisconnectRuns) {
    // The start is accepted at once and the tunnel reports connected a second later, so the first
    // connect is still polling when the second arrives.
    driver->startTimeline = {{1s, VpnPhase::connected}};
    auto first = run(coordinator->connect("de-1", "p"));
    loop.runUntilIdle();
    const auto during = coordinator->snapshot();
    auto second = run(coordinator->connect("fr-2", "p"));
    loop.runUntilIdle();
    EXPECT_EQ((*second)->error, VpnFailure::operationInProgress);
    EXPECT_EQ((*second)->snapshot, during) << "a refusal carries the current snapshot, revision unchanged";
    loop.advance(1s);
    EXPECT_EQ(describe(**first), "ok connected(de-1)");

    // A two-second stop keeps the disconnect running while both a connect and a second disconnect
    // are attempted.
    driver->stopTimeline = {{2s, VpnPhase::disconnected}};
    auto disconnect = run(coordinator->disconnect());
    loop.runUntilIdle();
    auto third = run(coordinator->connect("de-1", "p"));
    auto secondDisconnect = run(coordinator->disconnect());
    loop.runUntilIdle();
    EXPECT_EQ((*third)->error, VpnFailure::operationInProgress);
    EXPECT_EQ((*secondDisconnect)->error, VpnFailure::operationInProgress);
    loop.advance(2s);
    EXPECT_EQ(describe(**disconnect), "ok disconnected");
    // Only the accepted operations publish; the refused requests add nothing to the record.
    EXPECT_EQ(publishedTexts(), (Strings{"connecting(de-1)", "connected(de-1)", "disconnecting(de-1)", "disconnected"}));
}

// The points at which a running connect is suspended: awaiting the configuration read, awaiting
// the preparation, and polling after the start, either before the tunnel reports an active phase
// or while it reports connecting.
enum class ConnectWait { configurationRead, preparation, pollingBeforeActive, pollingWhileConnecting };

struct SupersedeCase {
    const char* name;
    ConnectWait wait;
    Strings published;
    int starts;
    int stops;
};

// A disconnect arrives one second into the connect. The connect must answer cancelled and the
// disconnect ok disconnected. Before the start nothing is published and the tunnel is neither
// started nor stopped. After the start the disconnect stops it and publishes disconnecting, then
// disconnected, even when the tunnel never reported an active phase. The fake's stop cancels the
// start timeline, so the tunnel never comes up later and no timer is left.
TEST_F(CoordinatorTest, DisconnectSupersedesAConnectAtEachOfItsWaits) {
    const SupersedeCase cases[] = {
        {"during the configuration read", ConnectWait::configurationRead, {}, 0, 0},
        {"during the preparation", ConnectWait::preparation, {}, 0, 0},
        {"polling, tunnel still reports disconnected",
         ConnectWait::pollingBeforeActive,
         {"connecting(de-1)", "disconnecting(de-1)", "disconnected"},
         1,
         1},
        {"polling while connecting",
         ConnectWait::pollingWhileConnecting,
         {"connecting(de-1)", "disconnecting(de-1)", "disconnected"},
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MainLoop caseLoop(MainLoop::Mode::virtualClock);
        auto caseDriver = std::make_shared<FakeTunnelDriver>(caseLoop);
        auto caseCoordinator = VpnCoordinator::create(caseDriver, 0.1, 40, 15, &caseLoop);
        const auto seen = recordPublished(*caseCoordinator);
        // Only the gate of the wait under test is held; the other connect waits answer at once.
        caseDriver->read.held = c.wait == ConnectWait::configurationRead;
        caseDriver->prepare.held = c.wait == ConnectWait::preparation;
        // Connecting after 300 ms lets the tunnel report it before the disconnect; after five
        // seconds it is still disconnected when the disconnect arrives.
        caseDriver->startTimeline = {{c.wait == ConnectWait::pollingWhileConnecting ? 300ms : 5s, VpnPhase::connecting},
                                     {10s, VpnPhase::connected}};

        auto connect = spawnWithResult(caseLoop, caseCoordinator->connect("de-1", "p"));
        caseLoop.runUntilIdle();
        caseLoop.advance(1s);
        auto disconnect = spawnWithResult(caseLoop, caseCoordinator->disconnect());
        caseLoop.runUntilIdle();
        // A disconnect also reads the configuration, so in the configuration-read case two reads
        // are held and both must be released.
        caseDriver->read.releaseAll();  // the connect's read first, then the disconnect's
        caseDriver->prepare.releaseAll();
        caseLoop.advance(1s);

        ASSERT_TRUE(connect->has_value());
        ASSERT_TRUE(disconnect->has_value());
        EXPECT_EQ((*connect)->error, VpnFailure::cancelled);
        EXPECT_EQ(describe(**disconnect), "ok disconnected");
        EXPECT_EQ(*seen, c.published);
        EXPECT_EQ(caseDriver->startCalls, c.starts) << "a superseded connect never starts the tunnel";
        EXPECT_EQ(caseDriver->stopCalls, c.stops);
        caseLoop.advance(20s);
        EXPECT_EQ(caseDriver->state(), VpnPhase::disconnected) << "nothing brings the tunnel up afterwards";
        EXPECT_EQ(caseLoop.pendingTimerCount(), 0u);
    }
}

// The start was submitted but the driver still reports disconnected when the disconnect runs; the
// tunnel is stopped anyway and the late-start stop stays armed. When the tunnel later shows up
// connected, the notification stops it a second time and the snapshot stays disconnected.
TEST_F(CoordinatorTest, SupersededStartIsStoppedWhenTheTunnelComesUpLate) {
    driver->startTimeline = {{5s, VpnPhase::connecting}};
    auto connect = run(coordinator->connect("de-1", "p"));
    loop.advance(500ms);  // start submitted, tunnel still reports disconnected
    auto disconnect = run(coordinator->disconnect());
    loop.advance(1s);
    EXPECT_EQ(describe(**disconnect), "ok disconnected");
    EXPECT_EQ(driver->stopCalls, 1) << "stopped although the driver still reported disconnected";

    tunnelIs(VpnPhase::connected, "de-1");  // the system finished the start after all
    driver->notifyChange();
    EXPECT_EQ(driver->stopCalls, 2);
    EXPECT_EQ(describe(coordinator->snapshot()), "disconnected");
}

// With an empty stop timeline the tunnel never goes down, so the disconnect, begun at 500 ms,
// fails at its deadline 15 s later with the tunnel still connecting. The failed disconnect disarms
// the late-start stop: when the tunnel then reports connected, the state is published and no
// further stop is made.
TEST_F(CoordinatorTest, AFailedDisconnectClearsTheLateStartStop) {
    driver->startTimeline = {{300ms, VpnPhase::connecting}};
    driver->stopTimeline = {};  // the tunnel never goes down
    auto connect = run(coordinator->connect("de-1", "p"));
    loop.advance(500ms);
    auto disconnect = run(coordinator->disconnect());  // supersedes a submitted start
    loop.advance(15s);
    EXPECT_EQ((*connect)->error, VpnFailure::cancelled);
    ASSERT_EQ(describe(**disconnect), "disconnect_failed connecting(de-1)");
    ASSERT_EQ(driver->stopCalls, 1);

    // The tunnel the user could not stop comes up: it is shown, not stopped.
    tunnelIs(VpnPhase::connected, "de-1");
    driver->notifyChange();
    EXPECT_EQ(driver->stopCalls, 1);
    EXPECT_EQ(describe(coordinator->snapshot()), "connected(de-1)");
}

// The first connect is held in its preparation when a disconnect supersedes it. The tunnel is
// already down, so the disconnect finishes at once, and a new connect takes the token and is also
// held. Releasing the oldest waiting preparation wakes the stale connect: it answers cancelled,
// starts nothing and leaves the new connect's token in place, which the refused third connect
// confirms. Only the new connect starts the tunnel.
TEST_F(CoordinatorTest, SupersededConnectWakesAfterANewConnectTookTheToken) {
    driver->prepare.held = true;
    auto first = run(coordinator->connect("old", "p"));
    loop.runUntilIdle();
    auto disconnect = run(coordinator->disconnect());
    loop.runUntilIdle();
    ASSERT_EQ(describe(**disconnect), "ok disconnected");

    driver->startTimeline = {{1s, VpnPhase::connected}};
    auto second = run(coordinator->connect("new", "p"));
    loop.runUntilIdle();
    ASSERT_EQ(driver->prepare.waiting(), 2u);
    driver->prepare.release();  // the first connect's preparation ends now
    loop.runUntilIdle();
    EXPECT_EQ(describe(**first), "cancelled disconnected");
    EXPECT_EQ(driver->startCalls, 0);

    // The stale connect left the new one's token alone.
    auto third = run(coordinator->connect("other", "p"));
    loop.runUntilIdle();
    EXPECT_EQ((*third)->error, VpnFailure::operationInProgress);

    driver->prepare.release();
    loop.advance(1s);
    EXPECT_EQ(describe(**second), "ok connected(new)");
    ASSERT_EQ(driver->started.size(), 1u);
    EXPECT_EQ(driver->started[0].first, "new");
}

// ---- disconnect --------------------------------------------------------------

struct DisconnectCase {
    const char* name;
    bool available;
    VpnPhase tunnel;
    std::optional<std::string> tunnelServer;
    std::vector<Step> stopTimeline;
    std::string outcome;
    Strings published;
    int stops;
    // An unavailable driver is not asked for its configuration but is still stopped.
    int reads;
};

// A tunnel that is already down gives ok without a stop or a publication. With no server known,
// the publications carry the text "unknown" as server. A tunnel that outlives the 15 s deadline
// fails the disconnect, and the outcome reports the phase the tunnel is in at that moment:
// connected is published again, but disconnecting, unchanged since the start, is not published
// twice.
TEST_F(CoordinatorTest, DisconnectPaths) {
    const DisconnectCase cases[] = {
        {"idle, tunnel down", true, VpnPhase::disconnected, std::nullopt, {}, "ok disconnected", {}, 0, 1},
        {"idle, tunnel connected", true, VpnPhase::connected, "de-1", {{300ms, VpnPhase::disconnected}},
         "ok disconnected", {"disconnecting(de-1)", "disconnected"}, 1, 1},
        {"no server known anywhere", true, VpnPhase::connecting, std::nullopt, {{300ms, VpnPhase::disconnected}},
         "ok disconnected", {"disconnecting(unknown)", "disconnected"}, 1, 1},
        {"driver unavailable still stops", false, VpnPhase::connected, "de-1", {{300ms, VpnPhase::disconnected}},
         "ok disconnected", {"disconnecting(de-1)", "disconnected"}, 1, 0},
        {"down just before 15 s", true, VpnPhase::connected, "de-1", {{14'900ms, VpnPhase::disconnected}},
         "ok disconnected", {"disconnecting(de-1)", "disconnected"}, 1, 1},
        {"still up after 15 s", true, VpnPhase::connected, "de-1", {},
         "disconnect_failed connected(de-1)", {"disconnecting(de-1)", "connected(de-1)"}, 1, 1},
        {"still disconnecting after 15 s", true, VpnPhase::connected, "de-1", {{1s, VpnPhase::disconnecting}},
         "disconnect_failed disconnecting(de-1)", {"disconnecting(de-1)"}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MainLoop caseLoop(MainLoop::Mode::virtualClock);
        auto caseDriver = std::make_shared<FakeTunnelDriver>(caseLoop);
        auto caseCoordinator = VpnCoordinator::create(caseDriver, 0.1, 40, 15, &caseLoop);
        const auto seen = recordPublished(*caseCoordinator);
        caseDriver->isAvailable = c.available;
        caseDriver->setServerID(c.tunnelServer);
        caseDriver->setPhase(c.tunnel, false);
        caseDriver->stopTimeline = c.stopTimeline;

        auto outcome = spawnWithResult(caseLoop, caseCoordinator->disconnect());
        caseLoop.runUntilIdle();
        // 100 ms short of the 15 s deadline; failing cases must still be pending here, and all
        // cases must be finished once the clock reaches 15 s.
        caseLoop.advance(14'900ms);
        // rfind with position 0 matches only at the start, so this tests for the disconnect_failed
        // prefix.
        const bool failing = c.outcome.rfind("disconnect_failed", 0) == 0;
        if (failing) {
            EXPECT_FALSE(outcome->has_value()) << "gave up before 15 s";
        }
        caseLoop.advance(100ms);
        ASSERT_TRUE(outcome->has_value());
        EXPECT_EQ(describe(**outcome), c.outcome);
        EXPECT_EQ(*seen, c.published);
        EXPECT_EQ(caseDriver->stopCalls, c.stops);
        EXPECT_EQ(caseDriver->read.calls, c.reads);
        EXPECT_EQ(caseLoop.pendingTimerCount(), 0u);
        // A failed disconnect releases its token, so the next one is accepted and polls for its
        // own full 15 s rather than being refused with operation_in_progress.
        if (failing) {
            // No operation is left running: another disconnect is accepted.
            auto again = spawnWithResult(caseLoop, caseCoordinator->disconnect());
            caseLoop.runUntilIdle();
            EXPECT_FALSE(again->has_value()) << "refused at once instead of being accepted";
            caseLoop.advance(15s);
            EXPECT_EQ((*again)->error, VpnFailure::disconnectFailed);
        }
    }
}

// A failed phase reported outside any operation is published with connect_failed as its failure.
// The tunnel then goes down silently; the disconnect replaces the failed snapshot with
// disconnected and makes no stop, since the tunnel is already down.
TEST_F(CoordinatorTest, DisconnectFromAFailedSnapshotPublishesDisconnected) {
    tunnelIs(VpnPhase::failed, "de-1");
    driver->notifyChange();
    tunnelIs(VpnPhase::disconnected, "de-1");
    auto outcome = run(coordinator->disconnect());
    loop.runUntilIdle();
    EXPECT_EQ(describe(**outcome), "ok disconnected");
    EXPECT_EQ(publishedTexts(), (Strings{"failed(de-1,connect_failed)", "disconnected"}));
    EXPECT_EQ(driver->stopCalls, 0);
}

// After shutdown the disconnect's sleeps no longer wait, and the disconnect must end instead of
// polling forever. runUntilIdle stops after 10,000 items, so reaching that bound would mean the
// loop is still busy; the outcome must report disconnect_failed with the tunnel still connected.
TEST_F(CoordinatorTest, LoopShutdownEndsADisconnectsPollingInsteadOfSpinning) {
    tunnelIs(VpnPhase::connected, "de-1");
    driver->stopTimeline = {};  // never goes down
    auto outcome = run(coordinator->disconnect());
    loop.advance(1s);
    ASSERT_FALSE(outcome->has_value());
    loop.shutdown();
    // Polling on after failed sleeps would keep the loop busy forever.
    EXPECT_LT(loop.runUntilIdle(10'000), 10'000u) << "the disconnect spins";
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(describe(**outcome), "disconnect_failed connected(de-1)");
}

// A shutdown during a connect's polling ends it with connect_failed and a failed snapshot, and no
// stop is issued.
TEST_F(CoordinatorTest, LoopShutdownEndsAConnectsPolling) {
    auto outcome = run(coordinator->connect("de-1", "p"));
    loop.advance(1s);
    loop.shutdown();
    loop.runUntilIdle();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(describe(**outcome), "connect_failed failed(de-1,connect_failed)");
    EXPECT_EQ(driver->stopCalls, 0) << "a failed sleep does not stop the tunnel";
}

// ---- status changes and listeners during operations --------------------------

TEST_F(CoordinatorTest, StatusChangesArrivingDuringAConnect) {
    // The connecting step fires at 300 ms, within the 500 ms advanced, while the connect still
    // polls every 100 ms.
    driver->startTimeline = {{300ms, VpnPhase::connecting}};
    auto outcome = run(coordinator->connect("de-1", "p"));
    loop.advance(500ms);

    tunnelIs(VpnPhase::reconnecting, "de-1");
    driver->notifyChange();  // published at once, between polls
    EXPECT_EQ(publishedTexts(), (Strings{"connecting(de-1)", "reconnecting(de-1)"}));

    tunnelIs(VpnPhase::disconnected, "de-1");
    // The snapshot keeps reconnecting while the connect runs; the drop is seen only by the next
    // poll, at 600 ms.
    driver->notifyChange();  // a connect never re-evaluates to disconnected
    EXPECT_EQ(describe(coordinator->snapshot()), "reconnecting(de-1)");

    loop.advance(100ms);  // the next poll sees it dropped after an active phase
    EXPECT_EQ(describe(**outcome), "connect_failed failed(de-1,connect_failed)");
}

// The disconnect publishes disconnecting when it begins and stops once. A notification that leaves
// the snapshot's phase unchanged, whether connected or disconnecting, publishes nothing and adds
// no stop. Disconnected is published as soon as it is reported, while the outcome waits for the
// next poll, 100 ms later; two publications in all.
TEST_F(CoordinatorTest, StatusChangesArrivingDuringADisconnect) {
    tunnelIs(VpnPhase::connected, "de-1");
    driver->stopTimeline = {};
    auto outcome = run(coordinator->disconnect());
    loop.advance(500ms);
    const int stops = driver->stopCalls;

    driver->notifyChange();  // still connected: nothing published, no extra stop
    tunnelIs(VpnPhase::disconnecting, "de-1");
    driver->notifyChange();
    EXPECT_EQ(publishedTexts(), (Strings{"disconnecting(de-1)"}));
    EXPECT_EQ(driver->stopCalls, stops);

    tunnelIs(VpnPhase::disconnected, std::nullopt);
    driver->notifyChange();  // published at once, while the disconnect still runs
    EXPECT_EQ(publishedTexts(), (Strings{"disconnecting(de-1)", "disconnected"}));
    EXPECT_FALSE(outcome->has_value());
    loop.advance(100ms);
    EXPECT_EQ(describe(**outcome), "ok disconnected");
    EXPECT_EQ(published.size(), 2u);
}

TEST_F(CoordinatorTest, ListenerThatDisconnectsFromInsideAPublish) {
    std::shared_ptr<std::optional<VpnOutcome>> disconnect;
    coordinator->setOnStatusChanged([&](const VpnSnapshot& s) {
        published.push_back(s);
        // The disconnect starts inside the publication of connecting; the guard makes the listener
        // start only one.
        if (s.state == VpnPhase::connecting && !disconnect) disconnect = run(coordinator->disconnect());
    });
    driver->startTimeline = {{300ms, VpnPhase::connecting}, {1s, VpnPhase::connected}};
    auto connect = run(coordinator->connect("de-1", "p"));
    loop.runUntilIdle();
    loop.advance(2s);
    ASSERT_TRUE(connect->has_value());
    ASSERT_TRUE(disconnect && disconnect->has_value());
    EXPECT_EQ((*connect)->error, VpnFailure::cancelled);
    EXPECT_EQ(describe(**disconnect), "ok disconnected");
    // The connecting status is published only after start() was submitted, so the disconnect
    // supersedes a running tunnel and answers ok after stopping it once.
    EXPECT_EQ(driver->startCalls, 1) << "the start was submitted before the listener's disconnect ran";
    EXPECT_EQ(driver->stopCalls, 1);
    EXPECT_EQ(publishedTexts(), (Strings{"connecting(de-1)", "disconnecting(de-1)", "disconnected"}));
}

// ---- loops and failures ------------------------------------------------------

TEST_F(CoordinatorTest, AnOperationAwaitedFromAnotherLoopMovesToItsOwnLoopFirst) {
    MainLoop other(MainLoop::Mode::virtualClock);
    std::vector<MainLoop*> publishedOn;
    coordinator->setOnStatusChanged([&](const VpnSnapshot& s) {
        published.push_back(s);
        publishedOn.push_back(MainLoop::current());
    });
    driver->startTimeline = {{300ms, VpnPhase::connected}};
    auto awaitConnect = [](std::shared_ptr<VpnCoordinator> c) -> Task<VpnOutcome> {
        co_return co_await c->connect("de-1", "p");
    };
    auto outcome = spawnWithResult(other, awaitConnect(coordinator));
    other.runUntilIdle();
    EXPECT_TRUE(published.empty()) << "the connect ran on the loop that awaited it";
    EXPECT_EQ(driver->startCalls, 0);

    loop.runUntilIdle();
    loop.advance(1s);
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(describe(**outcome), "ok connected(de-1)");
    EXPECT_EQ(publishedTexts(), (Strings{"connecting(de-1)", "connected(de-1)"}));
    for (MainLoop* on : publishedOn) EXPECT_EQ(on, &loop);
}

// Leaves through a failed ASSERT while the connect still polls; the loop's
// destructor then resumes the connect, which publishes its failure.
void failAnAssertionWhileAConnectWaits() {
    MainLoop caseLoop(MainLoop::Mode::virtualClock);
    auto caseDriver = std::make_shared<FakeTunnelDriver>(caseLoop);
    auto caseCoordinator = VpnCoordinator::create(caseDriver, 0.1, 40, 15, &caseLoop);
    const auto seen = recordPublished(*caseCoordinator);
    caseDriver->startTimeline = {{300ms, VpnPhase::connecting}};
    auto outcome = spawnWithResult(caseLoop, caseCoordinator->connect("de-1", "p"));
    caseLoop.runUntilIdle();
    caseLoop.advance(1s);
    ASSERT_TRUE(outcome->has_value()) << "deliberately failed";
}

TEST(CoordinatorTestFailure, AFailedAssertionWhileAConnectWaitsIsReportedNotACrash) {
    // EXPECT_FATAL_FAILURE cannot refer to a test's local variables, which is why the failing
    // scenario lives in a free function. The test passes only if exactly that fatal failure is
    // reported and the teardown that follows does not crash.
    EXPECT_FATAL_FAILURE(failAnAssertionWhileAConnectWaits(), "deliberately failed");
}

// The tunnel service dies under a running tunnel: the window shows failed,
// and the next connect, without a disconnect first, brings a new tunnel up.
TEST_F(CoordinatorTest, AfterTheServiceIsLostTheNextConnectStartsANewTunnel) {
    driver->startTimeline = {{300ms, VpnPhase::connecting}, {1s, VpnPhase::connected}};
    auto first = run(coordinator->connect("de-1", "p"));
    loop.advance(2s);
    ASSERT_EQ(describe(**first), "ok connected(de-1)");

    const std::size_t before = published.size();
    // Notifying publishes the failed phase at once, with connect_failed as its failure, though no
    // operation is running.
    driver->setPhase(VpnPhase::failed);  // the service was killed
    EXPECT_EQ(publishedTexts(before), (Strings{"failed(de-1,connect_failed)"}));

    // The restarted service takes a few seconds to answer; the connect waits
    // for it within its deadline.
    driver->startTimeline = {{3s, VpnPhase::connecting}, {5s, VpnPhase::connected}};
    // The new start is submitted at about 2 s; its connecting and connected steps follow 3 s and 5
    // s later. At 4 s the connect is still waiting despite the failed phase seen before the start,
    // and by 6 s it has succeeded with a second start and no stop.
    auto second = run(coordinator->connect("de-1", "p"));
    loop.advance(4s);
    EXPECT_FALSE(second->has_value()) << "the old failure does not end the new start";
    loop.advance(2s);
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ(describe(**second), "ok connected(de-1)");
    EXPECT_EQ(driver->startCalls, 2);
    EXPECT_EQ(driver->stopCalls, 0) << "no disconnect was needed";
    EXPECT_EQ(publishedTexts(before), (Strings{"failed(de-1,connect_failed)", "connecting(de-1)", "connected(de-1)"}));
}

}  // namespace
}  // namespace halvo
