/*
 * Exercises VpnCoordinator through the fixture's fake driver and loop. Each test sets the tunnel's
 * phase and server, then either fires the driver's change callback or runs a coordinator task on
 * the loop, and checks the recorded snapshots and their text forms. Re-evaluation publishes only
 * when phase, server or failure differs from the last snapshot, and each publication moves the
 * revision on. Status queries are checked for when they read the driver. Permission requests are
 * checked for how the first read, the enable and the read-back combine into one answer, and for
 * refusing a second request while one is pending.
 */
#include "VpnCore/Engine/tests/CoordinatorFixture.h"

#include <limits>

namespace halvo {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// ---- publishing and re-evaluation through the driver's change callback -----

TEST_F(CoordinatorTest, SamePhaseServerAndFailurePublishOnceWithRevisionOne) {
    tunnelIs(VpnPhase::connecting, "a");
    // Two notifications with an unchanged tunnel give one publication, because the second
    // re-evaluation finds the same phase, server and failure and skips publishing.
    driver->notifyChange();
    driver->notifyChange();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].revision, 1);
    // Only the server differs here, and that alone is enough for a second publication at revision
    // 2.
    tunnelIs(VpnPhase::connecting, "b");
    driver->notifyChange();
    EXPECT_EQ(publishedTexts(), (Strings{"connecting(a)", "connecting(b)"}));
    EXPECT_EQ(coordinator->snapshot().revision, 2);
}

TEST_F(CoordinatorTest, AChangeOfTheFailureAloneIsPublished) {
    // The start error makes connect fail with permission_required, so a failed snapshot is
    // published at revision 2 after the connecting one.
    driver->startError = TunnelDriverError(VpnFailure::permissionRequired);
    auto outcome = run(coordinator->connect("de-1", "p"));
    loop.runUntilIdle();
    ASSERT_EQ(describe(**outcome), "permission_required failed(de-1,permission_required)");
    tunnelIs(VpnPhase::failed, "de-1");  // same phase and server, another failure
    driver->notifyChange();
    // A failed phase reported by the driver re-evaluates to connect_failed, which differs from
    // permission_required, so a third snapshot is published even though phase and server match.
    EXPECT_EQ(publishedTexts(),
              (Strings{"connecting(de-1)", "failed(de-1,permission_required)", "failed(de-1,connect_failed)"}));
    EXPECT_EQ(coordinator->snapshot().revision, 3);
}

TEST_F(CoordinatorTest, IdleReEvaluationPublishesWhatTheDriverReports) {
    struct Case {
        VpnPhase phase;
        std::optional<std::string> driverServer;
        Strings expected;
    };
    // The cases run in order against one coordinator, so each expected text depends on the
    // snapshot the case before left. The first reconnecting case gives unknown because the
    // snapshot had no server, while the second keeps de-1 from the cases ahead of it.
    const Case cases[] = {
        {VpnPhase::failed, std::nullopt, {"failed(-,connect_failed)"}},
        {VpnPhase::reconnecting, std::nullopt, {"reconnecting(unknown)"}},
        {VpnPhase::connected, "de-1", {"connected(de-1)"}},
        {VpnPhase::failed, "de-1", {"failed(de-1,connect_failed)"}},
        {VpnPhase::reconnecting, std::nullopt, {"reconnecting(de-1)"}},  // keeps the snapshot's server
        {VpnPhase::disconnected, "de-1", {"disconnected"}},              // never with a server
        {VpnPhase::disconnecting, std::nullopt, {"disconnecting(unknown)"}},
    };
    for (const auto& c : cases) {
        // The count is recorded first so that only this case's publications are compared.
        const std::size_t before = published.size();
        tunnelIs(c.phase, c.driverServer);
        driver->notifyChange();
        // The phase's raw code names the failing case in the test output.
        EXPECT_EQ(publishedTexts(before), c.expected) << rawValue(c.phase);
    }
}

TEST_F(CoordinatorTest, ListenerMayReplaceOrClearItselfWhileItRuns) {
    int firstCalls = 0, secondCalls = 0;
    coordinator->setOnStatusChanged([&](const VpnSnapshot&) {
        // Replaces the closure that is running, then still uses its captures:
        // only safe if the coordinator called through a copy.
        coordinator->setOnStatusChanged([&](const VpnSnapshot&) {
            // The second closure clears the listener, so the third change (failed) calls no
            // listener, yet the revision still reaches 3.
            coordinator->setOnStatusChanged(nullptr);
            ++secondCalls;
        });
        ++firstCalls;
    });
    for (VpnPhase phase : {VpnPhase::connecting, VpnPhase::connected, VpnPhase::failed}) {
        tunnelIs(phase, "x");
        driver->notifyChange();
    }
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 1);
    EXPECT_EQ(coordinator->snapshot().revision, 3);
    published.clear();  // the recording listener was replaced
}

TEST_F(CoordinatorTest, DriverCallbackMayReplaceItselfWhileItRuns) {
    // Keeps the coordinator's own callback so the wrapper can put it back and forward to it.
    auto installed = driver->onChange();
    int calls = 0;
    driver->setOnChange([&, installed] {
        // The capture is copied to a local first, because the captured copy dies with this closure
        // when the next line replaces it.
        auto keep = installed;
        driver->setOnChange(keep);  // destroys the running closure...
        keep();
        ++calls;                    // ...whose captures are still used here
    });
    tunnelIs(VpnPhase::connected, "x");
    driver->notifyChange();
    EXPECT_EQ(calls, 1);
    // Forwarding through the restored callback still re-evaluates once and publishes connected(x).
    EXPECT_EQ(publishedTexts(), (Strings{"connected(x)"}));
}

TEST_F(CoordinatorTest, RevisionSaturatesInsteadOfWrapping) {
    // Starting one below the maximum, the first change lifts the revision to the maximum and the
    // second leaves it there instead of overflowing to a negative value.
    coordinator->setRevisionForTesting(std::numeric_limits<std::int64_t>::max() - 1);
    tunnelIs(VpnPhase::connecting, "x");
    driver->notifyChange();
    EXPECT_EQ(coordinator->snapshot().revision, std::numeric_limits<std::int64_t>::max());
    tunnelIs(VpnPhase::connected, "x");
    driver->notifyChange();
    EXPECT_EQ(coordinator->snapshot().revision, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(coordinator->snapshot().state, VpnPhase::connected) << "the change itself is not lost";
    ASSERT_EQ(published.size(), 2u);
    // The second publication carries the same maximum revision as the first, which is still
    // positive.
    EXPECT_GT(published[1].revision, 0);
    published.clear();  // saturated revisions are deliberately not consecutive
}

TEST_F(CoordinatorTest, ChangeCallbackAfterTheCoordinatorIsGoneDoesNothing) {
    // The callback is taken before the reset so that it can be invoked after the coordinator is
    // destroyed.
    auto callback = driver->onChange();
    std::weak_ptr<VpnCoordinator> weak = coordinator;
    coordinator.reset();
    EXPECT_TRUE(weak.expired()) << "the driver must not keep the coordinator alive";
    tunnelIs(VpnPhase::connected, "x");
    // Invoking it with a changed tunnel publishes nothing, since no coordinator exists any more.
    callback();
    EXPECT_TRUE(published.empty());
}

// ---- status query ----------------------------------------------------------

TEST_F(CoordinatorTest, StatusQueryReadsTheConfigurationOnlyWhenIdleAndAvailable) {
    // The read still happens once, but its failure does not change the reported status, which
    // comes from the driver's phase and server.
    driver->read.answer = failure(TunnelDriverError(VpnFailure::configurationFailed));  // ignored
    tunnelIs(VpnPhase::connected, "de-1");
    auto status = run(coordinator->getStatus());
    loop.runUntilIdle();
    ASSERT_TRUE(status->has_value());
    EXPECT_EQ(describe(**status), "connected(de-1)");
    // Revision 1 shows that the query's own re-evaluation published the connected snapshot.
    EXPECT_EQ((*status)->revision, 1);
    EXPECT_EQ(driver->read.calls, 1);

    // With the driver unavailable, the query skips the configuration read, so the count stays at
    // 1, and it still reports the driver's disconnected phase.
    driver->isAvailable = false;
    tunnelIs(VpnPhase::disconnected, std::nullopt);
    auto unavailable = run(coordinator->getStatus());
    loop.runUntilIdle();
    EXPECT_EQ(driver->read.calls, 1);
    EXPECT_EQ(describe(**unavailable), "disconnected");
}

TEST_F(CoordinatorTest, StatusQueryDuringAConnectSkipsTheReadAndKeepsConnecting) {
    driver->startTimeline = {{5s, VpnPhase::connecting}};
    auto connect = run(coordinator->connect("de-1", "profile"));
    loop.runUntilIdle();
    // This is the read count after connect's own reads, so the check below shows the query added
    // none.
    const int reads = driver->read.calls;
    auto status = run(coordinator->getStatus());
    loop.runUntilIdle();
    EXPECT_EQ(driver->read.calls, reads);
    EXPECT_EQ(describe(**status), "connecting(de-1)") << "a connect never re-evaluates to disconnected";
    // Moving the virtual clock 40 s lets the pending connect complete, so no task is left waiting
    // when the test ends.
    loop.advance(40s);
    ASSERT_TRUE(connect->has_value());
}

// ---- permissions -------------------------------------------------------------

TEST_F(CoordinatorTest, PermissionQueryAnswers) {
    struct Case {
        bool available;
        TunnelResult<bool> read;
        std::string expected;
    };
    // Availability is checked first: when the driver is unavailable, the answer is unavailable
    // even though the read would say true.
    const Case cases[] = {
        {false, true, "unavailable"},
        {true, true, "granted"},
        {true, false, "required"},
        {true, failure(TunnelDriverError(VpnFailure::permissionDenied)), "error permission_denied"},
        {true, failure(TunnelDriverError(PlatformError{kCocoaErrorDomain, 4, "gone"})), "error NSCocoaErrorDomain 4"},
    };
    for (const auto& c : cases) {
        driver->isAvailable = c.available;
        driver->read.answer = c.read;
        auto answer = run(coordinator->getPermissions());
        loop.runUntilIdle();
        ASSERT_TRUE(answer->has_value());
        const auto& r = **answer;
        std::string text;
        // The result is rendered as the permission code, as error plus the coordinator failure
        // code, or as error plus the platform error's domain and number.
        if (r) {
            text = std::string(rawValue(*r));
        } else if (auto f = asVpnFailure(r.error())) {
            text = "error " + std::string(rawValue(*f));
        } else {
            const auto& e = std::get<PlatformError>(r.error());
            text = "error " + e.domain + " " + std::to_string(e.code);
        }
        EXPECT_EQ(text, c.expected);
    }
    // None of these queries published a status snapshot.
    EXPECT_TRUE(published.empty());
}

// One scripted path through requestPermissions: the answers for the first read, the enable and the
// read-back, the expected text, and how many reads and enables the path should use.
struct RequestCase {
    const char* name;
    TunnelResult<bool> firstRead;
    TunnelResult<void> enable;
    TunnelResult<bool> secondRead;
    std::string expected;
    int reads;
    int enables;
};

// Renders an answer like the query test does, but gives a platform error by its domain alone, so
// the case texts carry no error number.
std::string text(const TunnelResult<VpnPermission>& r) {
    if (r) return std::string(rawValue(*r));
    if (auto f = asVpnFailure(r.error())) return "error " + std::string(rawValue(*f));
    return "error " + std::get<PlatformError>(r.error()).domain;
}

TEST_F(CoordinatorTest, PermissionRequestPaths) {
    const auto denied = failure(TunnelDriverError(VpnFailure::permissionDenied));
    const auto configFailed = failure(TunnelDriverError(VpnFailure::configurationFailed));
    const auto platform = failure(TunnelDriverError(PlatformError{kCocoaErrorDomain, 3072, "cancelled"}));
    // A true first read or a failing first read ends after one read. After an enable,
    // permission_denied from either the enable or the second read maps to denied, while other
    // failures pass through as errors.
    const RequestCase cases[] = {
        {"already enabled", true, {}, true, "granted", 1, 0},
        {"first read denied passes through", denied, {}, true, "error permission_denied", 1, 0},
        {"enable refused by the user", false, denied, true, "denied", 1, 1},
        {"enable fails otherwise", false, configFailed, true, "error configuration_failed", 1, 1},
        {"enable fails with a platform error", false, platform, true, "error NSCocoaErrorDomain", 1, 1},
        {"enabled, read back true", false, {}, true, "granted", 2, 1},
        {"enabled, read back false", false, {}, false, "required", 2, 1},
        {"enabled, second read denied", false, {}, denied, "denied", 2, 1},
        {"enabled, second read fails", false, {}, configFailed, "error configuration_failed", 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver->read = FakeDriverGate<bool>(c.firstRead);
        // Holding the read lets the test release the first and second answers one at a time.
        // Releases that come after a path has ended find no read waiting.
        driver->read.held = true;
        driver->enable = FakeDriverGate<void>(c.enable);
        auto answer = run(coordinator->requestPermissions());
        loop.runUntilIdle();
        driver->read.release(c.firstRead);
        loop.runUntilIdle();
        driver->read.release(c.secondRead);
        loop.runUntilIdle();
        ASSERT_TRUE(answer->has_value());
        EXPECT_EQ(text(**answer), c.expected);
        EXPECT_EQ(driver->read.calls, c.reads);
        EXPECT_EQ(driver->enable.calls, c.enables);
        // The pending flag is clear on every way out: the next request is accepted.
        driver->read = FakeDriverGate<bool>(true);
        auto next = run(coordinator->requestPermissions());
        loop.runUntilIdle();
        EXPECT_EQ(text(**next), "granted");
    }
    // This is the same driver object, so the coordinator sees it become unavailable.
    auto unavailableDriver = driver;
    unavailableDriver->isAvailable = false;
    auto unavailable = run(coordinator->requestPermissions());
    loop.runUntilIdle();
    EXPECT_EQ(text(**unavailable), "unavailable");
    EXPECT_TRUE(published.empty());
}

TEST_F(CoordinatorTest, ParallelPermissionRequestsAreRefusedWhileQueriesGoOn) {
    // The first read says not enabled, so the request goes on to enable, which is held as if the
    // user were still being asked.
    driver->read.answer = false;
    driver->enable.held = true;  // the user is being asked
    auto first = run(coordinator->requestPermissions());
    loop.runUntilIdle();
    ASSERT_EQ(driver->enable.waiting(), 1u);

    auto second = run(coordinator->requestPermissions());
    auto query = run(coordinator->getPermissions());
    loop.runUntilIdle();
    // A second request while the first is pending is refused with operation_in_progress, while a
    // permission query still reads and answers required.
    EXPECT_EQ(text(**second), "error operation_in_progress");
    EXPECT_EQ(text(**query), "required");
    EXPECT_FALSE(first->has_value());

    // The read-back after the enable is released answers true, so the first request ends granted.
    driver->read.answer = true;
    driver->enable.release();
    loop.runUntilIdle();
    EXPECT_EQ(text(**first), "granted");
}

TEST_F(CoordinatorTest, PermissionRequestOverlapsAConnect) {
    // Holding prepare keeps the connect waiting before it starts the driver, and the permission
    // request completes during that wait.
    driver->prepare.held = true;
    auto connect = run(coordinator->connect("de-1", "p"));
    auto request = run(coordinator->requestPermissions());
    loop.runUntilIdle();
    EXPECT_EQ(text(**request), "granted");
    driver->prepare.release();
    loop.runUntilIdle();
    // The driver reports connected, and 100 ms on the virtual clock lets the connect observe it
    // and finish.
    driver->setPhase(VpnPhase::connected);
    loop.advance(100ms);
    EXPECT_EQ(describe(**connect), "ok connected(de-1)");
}

}  // namespace
}  // namespace halvo
