/*
 * Checks the plain values around the coordinator. Each listed phase, failure and permission code
 * round-trips through rawValue and its from-raw parser, and the parser rejects any other spelling.
 * The tests also cover snapshot equality over all four fields, the conversion from a seconds
 * interval to an unsigned nanosecond count and its use by VpnCoordinator::create, and the
 * prepareStart that TunnelDriver supplies itself.
 */
#include "VpnCore/Engine/VpnCoordinator.h"
#include "VpnCore/Engine/VpnFailure.h"
#include "VpnCore/Engine/VpnPermission.h"
#include "VpnCore/Engine/VpnPhase.h"
#include "VpnCore/Engine/VpnSnapshot.h"
#include "VpnCore/Engine/tests/FakeTunnelDriver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace halvo {
namespace {

TEST(VpnCodes, EveryCaseRoundTripsThroughItsExactCode) {
    const std::pair<VpnPhase, const char*> phases[] = {
        {VpnPhase::disconnected, "disconnected"}, {VpnPhase::connecting, "connecting"},
        {VpnPhase::connected, "connected"},       {VpnPhase::reconnecting, "reconnecting"},
        {VpnPhase::disconnecting, "disconnecting"}, {VpnPhase::failed, "failed"},
    };
    // For each pair, rawValue must give exactly the code string, and the parser must return the
    // same enumerator for it.
    for (auto [phase, code] : phases) {
        EXPECT_EQ(rawValue(phase), code);
        EXPECT_EQ(vpnPhaseFromRawValue(code), phase) << code;
    }
    const std::pair<VpnFailure, const char*> failures[] = {
        {VpnFailure::engineUnavailable, "engine_unavailable"},
        {VpnFailure::permissionRequired, "permission_required"},
        {VpnFailure::permissionDenied, "permission_denied"},
        {VpnFailure::configurationFailed, "configuration_failed"},
        {VpnFailure::operationInProgress, "operation_in_progress"},
        {VpnFailure::invalidProfile, "invalid_profile"},
        {VpnFailure::connectFailed, "connect_failed"},
        {VpnFailure::disconnectFailed, "disconnect_failed"},
        {VpnFailure::cancelled, "cancelled"},
        {VpnFailure::nativeError, "native_error"},
    };
    for (auto [failure, code] : failures) {
        EXPECT_EQ(rawValue(failure), code);
        EXPECT_EQ(vpnFailureFromRawValue(code), failure) << code;
    }
    const std::pair<VpnPermission, const char*> permissions[] = {
        {VpnPermission::required, "required"},
        {VpnPermission::granted, "granted"},
        {VpnPermission::denied, "denied"},
        {VpnPermission::unavailable, "unavailable"},
    };
    for (auto [permission, code] : permissions) {
        EXPECT_EQ(rawValue(permission), code);
        EXPECT_EQ(vpnPermissionFromRawValue(code), permission) << code;
    }
}

TEST(VpnCodes, NearMissesGiveNoValue) {
    // Changed case, surrounding spaces, a trailing newline, camel case and the empty string each
    // make the parser return no value, so matching is exact.
    for (const char* text : {"", "Connected", "CONNECTED", "connected ", " connected", "connected\n"})
        EXPECT_FALSE(vpnPhaseFromRawValue(text).has_value()) << '"' << text << '"';
    for (const char* text : {"", "operationInProgress", "Operation_In_Progress", "cancelled "})
        EXPECT_FALSE(vpnFailureFromRawValue(text).has_value()) << '"' << text << '"';
    for (const char* text : {"", "Granted", "granted "})
        EXPECT_FALSE(vpnPermissionFromRawValue(text).has_value()) << '"' << text << '"';
    // Codes of one enumeration are not codes of another.
    EXPECT_FALSE(vpnPhaseFromRawValue("granted").has_value());
    EXPECT_FALSE(vpnPermissionFromRawValue("connected").has_value());
}

// A default snapshot has no server and no failure. Equality compares revision, state, server and
// failure, and a difference in any one of them makes two snapshots unequal.
TEST(VpnSnapshotValue, DefaultsAndEqualityIncludeTheRevision) {
    VpnSnapshot built;
    built.revision = 3;
    built.state = VpnPhase::connected;
    EXPECT_FALSE(built.serverID.has_value());
    EXPECT_FALSE(built.failure.has_value());
    VpnSnapshot other = built;
    EXPECT_EQ(built, other);
    other.revision = 4;
    EXPECT_NE(built, other);
    other = built;
    other.serverID = "de-1";
    EXPECT_NE(built, other);
    other = built;
    other.failure = VpnFailure::connectFailed;
    EXPECT_NE(built, other);
}

TEST(VpnCoordinatorConstruction, IntervalMustGiveAnUnsignedNanosecondCount) {
    struct Case {
        double interval;
        std::optional<std::uint64_t> nanoseconds;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The cases fix the conversion as seconds times 10^9 truncated toward zero: 0.1 gives
    // 100,000,000 and 1.5e-9 gives 1. A negative interval is accepted only when it truncates to
    // zero, and NaN, the infinities and values at or past 2^64 ns give no count.
    const Case cases[] = {
        {0.1, 100'000'000},
        {0.0, 0},
        {-0.0000000005, 0},        // between -1 ns and 0: no pause
        {-0.000000001, std::nullopt},  // exactly -1 ns
        {-1.0, std::nullopt},
        {1.5e-9, 1},               // truncated toward zero
        {18446744074.0, std::nullopt},  // past 2^64 ns
        {nan, std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VpnCoordinator::intervalNanosecondsFor(c.interval), c.nanoseconds) << c.interval;
    }
    // 18446744073 s is 18,446,744,073,000,000,000 ns, below 2^64 ns (about 18446744073.7 s), so it
    // converts and lands above the bound checked next.
    auto nearTop = VpnCoordinator::intervalNanosecondsFor(18446744073.0);  // just below 2^64 ns
    ASSERT_TRUE(nearTop.has_value());
    EXPECT_GT(*nearTop, 18446744072000000000ull);

    MainLoop loop(MainLoop::Mode::virtualClock);
    auto driver = std::make_shared<FakeTunnelDriver>(loop);
    // The NaN interval makes create return null, while the other arguments match the successful
    // call below.
    EXPECT_EQ(VpnCoordinator::create(driver, nan, 40, 15, &loop), nullptr);
    EXPECT_FALSE(driver->onChange()) << "a refused construction must not install its callback";
    auto coordinator = VpnCoordinator::create(driver, 0.1, 40, 15, &loop);
    ASSERT_NE(coordinator, nullptr);
    EXPECT_EQ(coordinator->intervalNanoseconds(), 100'000'000u);
    EXPECT_TRUE(driver->onChange());
    // A new coordinator holds the default snapshot until its first re-evaluation.
    EXPECT_EQ(coordinator->snapshot(), VpnSnapshot());
    EXPECT_EQ(driver->read.calls, 0) << "construction reads nothing from the driver";
}

// A driver that keeps the interface's own prepareStart().
class PlainDriver : public TunnelDriver {
public:
    // Each pure member gets a fixed answer, which is enough to make the class concrete.
    bool available() const override { return true; }
    VpnPhase state() const override { return VpnPhase::disconnected; }
    std::optional<std::string> serverID() const override { return std::nullopt; }
    std::function<void()> onChange() const override { return nullptr; }
    void setOnChange(std::function<void()>) override {}
    Task<TunnelResult<bool>> readConfiguration() override { co_return true; }
    Task<TunnelResult<void>> enableConfiguration() override { co_return TunnelResult<void>(); }
    TunnelResult<void> start(const std::string&, const std::string&) override { return {}; }
    void stop() override {}
};

TEST(TunnelDriverDefaults, PrepareStartCompletesAtOnce) {
    MainLoop loop(MainLoop::Mode::virtualClock);
    PlainDriver driver;
    // The result slot stays empty until the loop runs the task.
    auto prepared = spawnWithResult(loop, driver.prepareStart());
    EXPECT_EQ(loop.runUntilIdle(), 1u);  // one resume, no further loop trips
    ASSERT_TRUE(prepared->has_value());
    // For a TunnelResult<void>, ok() reports success with no error.
    EXPECT_TRUE((*prepared)->ok());
}

}  // namespace
}  // namespace halvo
