/*
 * Tests the adapter-facing value types and the scripted test adapter. Tables check the mapping
 * between event names and codes, and the fatal flag read from an error's userInfo.
 * RecordingDelegate logs each delegate callback as a string under a mutex and signals a condition
 * variable. That lets tests wait for callbacks the scripted adapter makes on its own thread in
 * automatic mode, or read them at once in manual mode, where emitEvent delivers on the calling
 * thread. A Script sets what the adapter does: an apply error, events before CONNECTED, the
 * network settings it asks for, and clock ticks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/OpenVpnAdapter/OpenVpnAdapterError.h"
#include "Platform/OpenVpnAdapter/OpenVpnAdapterEvent.h"
#include "Platform/OpenVpnAdapter/tests/ScriptedOpenVpnAdapter.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

TEST(OpenVpnAdapterEventTest, CoreNamesMapToTheirCodes) {
    // Names must match exactly, case and whitespace included. Anything else (lowercase, empty, a
    // trailing space or an unlisted name) maps to code 19.
    const std::vector<std::pair<const char*, int>> table = {
        {"DISCONNECTED", 0}, {"CONNECTED", 1},  {"RECONNECTING", 2}, {"AUTH_PENDING", 3},
        {"RESOLVE", 4},      {"WAIT", 5},       {"WAIT_PROXY", 6},   {"CONNECTING", 7},
        {"GET_CONFIG", 8},   {"ASSIGN_IP", 9},  {"ADD_ROUTES", 10},  {"ECHO", 11},
        {"INFO", 12},        {"WARN", 13},      {"PAUSE", 14},       {"RESUME", 15},
        {"RELAY", 16},       {"COMPRESSION_ENABLED", 17},            {"UNSUPPORTED_FEATURE", 18},
        {"connected", 19},   {"", 19},          {"CONNECTED ", 19},  {"TRANSPORT_ERROR", 19},
    };
    for (const auto& [name, code] : table) {
        EXPECT_EQ(rawValue(openVpnAdapterEventNamed(name)), code) << name;
        // Code 19 is left out of the reverse check because several names map to it, so no single
        // name could round-trip.
        if (code < 19) {
            EXPECT_EQ(openVpnAdapterEventName(static_cast<OpenVpnAdapterEvent>(code)), name);
        }
    }
}

TEST(OpenVpnAdapterErrorTest, FatalFlagReadsOnlyTrueOrExactlyOne) {
    // Only boolean true, or a number exactly equal to 1 (signed, unsigned or 1.0), counts as
    // fatal. Strings, null, other numbers and arrays do not.
    const std::vector<std::pair<nlohmann::json, bool>> table = {
        {true, true},  {1, true},   {1u, true},     {1.0, true},  {false, false}, {0, false},
        {2, false},    {-1, false}, {1.5, false},   {"true", false}, {"1", false}, {nullptr, false},
        {nlohmann::json::array({true}), false},
    };
    for (const auto& [value, fatal] : table) {
        OpenVpnAdapterError error;
        error.code = 9;
        error.userInfo[kOpenVpnAdapterErrorFatalKey] = value;
        EXPECT_EQ(error.isFatal(), fatal) << value.dump();
    }
    // isFatal is also false when the key is absent or when userInfo is not a JSON object at all.
    OpenVpnAdapterError noKey;
    noKey.userInfo["other"] = true;
    EXPECT_FALSE(noKey.isFatal());
    OpenVpnAdapterError notObject;
    notObject.userInfo = true;
    EXPECT_FALSE(notObject.isFatal());
    EXPECT_TRUE(OpenVpnAdapterError::make(20, true).isFatal());
    EXPECT_FALSE(OpenVpnAdapterError::make(20, false).isFatal());
}

// Records callbacks from the adapter's thread; tests wait for them.
class RecordingDelegate : public OpenVpnAdapterDelegate {
public:
    void onAdapterNetworkSettings(OpenVpnAdapter&, OpenVpnSessionId session,
                                  std::optional<PacketTunnelNetworkSettings> settings,
                                  NetworkSettingsCompletion completion) override {
        // settingsAnswer is read under the same lock as the log. completion is then called with
        // mutex_ released, so callbacks it leads to on this thread can log without blocking on the
        // non-recursive mutex.
        std::optional<ProviderError> answer;
        {
            std::lock_guard lock(mutex_);
            log_.push_back("settings " + std::to_string(session) + (settings ? " set" : " clear"));
            answer = settingsAnswer;
        }
        changed_.notify_all();
        completion(answer);
    }
    void onAdapterEvent(OpenVpnAdapter&, OpenVpnSessionId session, OpenVpnAdapterEvent event,
                        std::optional<std::string>) override {
        add("event " + std::to_string(session) + " " + std::string(openVpnAdapterEventName(event)));
    }
    void onAdapterError(OpenVpnAdapter&, OpenVpnSessionId session, const OpenVpnAdapterError& error) override {
        add("error " + std::to_string(session) + " " + std::to_string(error.code) + (error.isFatal() ? " fatal" : ""));
    }
    void onAdapterClockTick(OpenVpnAdapter&, OpenVpnSessionId session) override {
        add("tick " + std::to_string(session));
    }

    // Waits (up to a generous real-time limit) until `entry` was logged.
    bool waitFor(const std::string& entry) {
        std::unique_lock lock(mutex_);
        // The predicate rescans the whole log on each wake-up, so an entry logged before waitFor
        // was called still counts. It returns false only if the entry has not appeared within 10
        // s.
        return changed_.wait_for(lock, 10s, [&] {
            for (const auto& e : log_)
                if (e == entry) return true;
            return false;
        });
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }

    // Left empty, it accepts requested settings. Set to a ProviderError, it refuses them, and the
    // scripted adapter then ends the session.
    std::optional<ProviderError> settingsAnswer;

private:
    void add(std::string entry) {
        {
            std::lock_guard lock(mutex_);
            log_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> log_;
};

PacketTunnelNetworkSettings someSettings() {
    PacketTunnelNetworkSettings s;
    s.tunnelRemoteAddress = "192.0.2.1";
    s.mtu = 1500;
    return s;
}

TEST(ScriptedOpenVpnAdapterTest, ManualModeOnlyCountsAndDeliversOnTheCallingThread) {
    ScriptedOpenVpnAdapter adapter;
    auto delegate = std::make_shared<RecordingDelegate>();
    // emitEvent returns false while no delegate is set.
    EXPECT_FALSE(adapter.emitEvent(OpenVpnAdapterEvent::connected));  // no delegate yet
    adapter.setDelegate(delegate);

    // In manual mode apply succeeds, and the evaluation reports autologin for this configuration.
    auto evaluation = adapter.apply({{'x', 0}, true, 5000});
    ASSERT_TRUE(evaluation.ok());
    EXPECT_TRUE(evaluation->autologin);
    // Each connect returns a new non-zero session id. In manual mode it only counts the call and
    // emits nothing.
    const auto first = adapter.connect(nullptr);
    const auto second = adapter.connect(nullptr);
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    adapter.disconnect();
    // Without an id, emitEvent targets the latest session (second). The overload with an id still
    // reaches the earlier session after disconnect.
    EXPECT_TRUE(adapter.emitEvent(OpenVpnAdapterEvent::connected));
    EXPECT_TRUE(adapter.emitEvent(first, OpenVpnAdapterEvent::disconnected));
    EXPECT_EQ(delegate->log(), (std::vector<std::string>{"event " + std::to_string(second) + " CONNECTED",
                                                         "event " + std::to_string(first) + " DISCONNECTED"}));
    EXPECT_EQ(adapter.connectCount(), 2u);
    EXPECT_EQ(adapter.disconnectCount(), 1u);

    delegate.reset();
    // The adapter keeps the delegate weakly, so dropping the last shared_ptr leaves it with none.
    EXPECT_FALSE(adapter.hasDelegate());  // kept weakly
}

TEST(ScriptedOpenVpnAdapterTest, ApplyCanRejectTheProfile) {
    ScriptedOpenVpnAdapter::Script script;
    script.applyError = OpenVpnAdapterError::make(kOpenVpnConfigurationFailure, false);
    ScriptedOpenVpnAdapter adapter(script);
    auto result = adapter.apply({});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, kOpenVpnConfigurationFailure);
    // A rejected configuration is still recorded in appliedConfigurations.
    EXPECT_EQ(adapter.appliedConfigurations().size(), 1u);
}

TEST(ScriptedOpenVpnAdapterTest, AutomaticSessionSetsUpConnectsAndTearsDownOnDisconnect) {
    ScriptedOpenVpnAdapter::Script script;
    script.automatic = true;
    // The expected order is the scripted events, then a settings request, then CONNECTED. On
    // disconnect the settings are cleared before DISCONNECTED.
    script.eventsBeforeConnected = {OpenVpnAdapterEvent::resolve, OpenVpnAdapterEvent::wait};
    script.sessionSettings = someSettings();
    script.clockTicks = false;
    ScriptedOpenVpnAdapter adapter(script);
    auto delegate = std::make_shared<RecordingDelegate>();
    adapter.setDelegate(delegate);
    ASSERT_TRUE(adapter.apply({}).ok());

    const auto id = std::to_string(adapter.connect(nullptr));
    ASSERT_TRUE(delegate->waitFor("event " + id + " CONNECTED"));
    EXPECT_EQ(adapter.sessionsUp(), 1u);
    adapter.disconnect();
    // The exact log below shows that the repeated disconnect adds no second teardown or
    // DISCONNECTED.
    adapter.disconnect();
    ASSERT_TRUE(delegate->waitFor("event " + id + " DISCONNECTED"));
    EXPECT_EQ(delegate->log(), (std::vector<std::string>{
                                   "event " + id + " RESOLVE", "event " + id + " WAIT", "settings " + id + " set",
                                   "event " + id + " CONNECTED", "settings " + id + " clear",
                                   "event " + id + " DISCONNECTED"}));
}

TEST(ScriptedOpenVpnAdapterTest, AutomaticSessionsRunInOrderAndADisconnectEndsWaitingOnes) {
    ScriptedOpenVpnAdapter::Script script;
    script.automatic = true;
    script.clockTicks = false;
    ScriptedOpenVpnAdapter adapter(script);
    auto delegate = std::make_shared<RecordingDelegate>();
    adapter.setDelegate(delegate);

    const auto a = std::to_string(adapter.connect(nullptr));
    ASSERT_TRUE(delegate->waitFor("event " + a + " CONNECTED"));
    adapter.disconnect();
    // The log proves that sessions run one after another: a's DISCONNECTED comes before b's
    // CONNECTED, even though b was requested right after a's disconnect.
    const auto b = std::to_string(adapter.connect(nullptr));
    ASSERT_TRUE(delegate->waitFor("event " + b + " CONNECTED"));
    adapter.disconnect();
    ASSERT_TRUE(delegate->waitFor("event " + b + " DISCONNECTED"));
    EXPECT_EQ(delegate->log(), (std::vector<std::string>{"event " + a + " CONNECTED", "event " + a + " DISCONNECTED",
                                                         "event " + b + " CONNECTED",
                                                         "event " + b + " DISCONNECTED"}));
}

TEST(ScriptedOpenVpnAdapterTest, RefusedSettingsEndTheSessionWithFatalError20) {
    ScriptedOpenVpnAdapter::Script script;
    script.automatic = true;
    script.sessionSettings = someSettings();
    ScriptedOpenVpnAdapter adapter(script);
    auto delegate = std::make_shared<RecordingDelegate>();
    // Refusing the settings yields error 20 marked fatal, then DISCONNECTED; CONNECTED never
    // appears.
    delegate->settingsAnswer = ProviderError{"X", 3, "no"};
    adapter.setDelegate(delegate);
    const auto id = std::to_string(adapter.connect(nullptr));
    ASSERT_TRUE(delegate->waitFor("event " + id + " DISCONNECTED"));
    EXPECT_EQ(delegate->log(), (std::vector<std::string>{"settings " + id + " set", "error " + id + " 20 fatal",
                                                         "event " + id + " DISCONNECTED"}));
}

TEST(ScriptedOpenVpnAdapterTest, AutomaticClockTicksComeWhileASessionIsUp) {
    ScriptedOpenVpnAdapter::Script script;
    script.automatic = true;
    // clockTicks keeps its default here, and ticks tagged with the session id arrive while it is
    // up.
    ScriptedOpenVpnAdapter adapter(script);
    auto delegate = std::make_shared<RecordingDelegate>();
    adapter.setDelegate(delegate);
    ASSERT_TRUE(adapter.apply({{0}, true, 10}).ok());  // a 10 ms tick keeps the test short
    const auto id = std::to_string(adapter.connect(nullptr));
    ASSERT_TRUE(delegate->waitFor("tick " + id));
    adapter.disconnect();
    ASSERT_TRUE(delegate->waitFor("event " + id + " DISCONNECTED"));
}

}  // namespace
}  // namespace halvo
