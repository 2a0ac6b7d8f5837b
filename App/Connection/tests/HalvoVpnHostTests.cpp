/*
 * Tests HalvoVpnHost directly on the shared host fixture. The cases cover the shape of the status
 * and outcome dictionaries, and connect and disconnect end to end with their diagnostic events.
 * They check that overlapping disconnects merge but connects do not, and that the desktop host can
 * block starts. They also cover permission answers in their ScriptError form, wording taken from
 * system-extension errors, filtering of catalog events, the status handler, and when direct
 * traffic is available. Each call answers through a callback, and the tests wait for it with
 * settle.
 */
#include "App/Connection/HalvoVpnHost.h"

#include <algorithm>

#include "App/Connection/VpnScriptValues.h"
#include "App/Connection/tests/HostFixture.h"
#include "Platform/SystemExtensions/SystemExtensionError.h"

namespace halvo {
namespace {

using HalvoVpnHostTest = HostTest;

TEST_F(HalvoVpnHostTest, DictionariesAlwaysCarryEveryKeyWithNulls) {
    const auto status = statusDictionary(VpnSnapshot{});
    // A default snapshot gives revision 0 and disconnected, with both optional keys present as
    // null.
    EXPECT_EQ(status, ScriptValue({{"revision", 0}, {"state", "disconnected"}, {"serverId", nullptr}, {"failureCode", nullptr}}));
    const auto outcome = outcomeDictionary(VpnSnapshot{7, VpnPhase::failed, "de-1", VpnFailure::connectFailed}, std::nullopt);
    EXPECT_EQ(outcome, ScriptValue({{"status", {{"revision", 7}, {"state", "failed"}, {"serverId", "de-1"},
                                                {"failureCode", "connect_failed"}}},
                                    {"errorCode", nullptr}}));
    EXPECT_TRUE(outcome.at("errorCode").is_null()) << "present, not missing";

    std::optional<ScriptValue> answer;
    // The answer is posted, not given during the call.
    host->getStatus([&](const ScriptValue& v) { answer = v; });
    EXPECT_FALSE(answer.has_value()) << "answers later";
    settle([&] { return answer.has_value(); });
    EXPECT_EQ(*answer, status);
}

TEST_F(HalvoVpnHostTest, ConnectAndDisconnectEndToEnd) {
    grant();
    EXPECT_EQ(consentAsked, 1);
    auto outcome = connect("de-1", "client\n");
    EXPECT_EQ(outcome.at("errorCode"), nullptr);
    EXPECT_EQ(outcome.at("status").at("state"), "connected");
    EXPECT_EQ(outcome.at("status").at("serverId"), "de-1");
    EXPECT_EQ(defaults_->string(kLastConnectedLocationKey), "de-1");
    // The exact diagnostic sequence, each event with its code, for a connect after permission was
    // granted.
    EXPECT_EQ(takeEvents(), (Texts{"connectRequested", "configurationRead:1", "connectResult:0"}));
    EXPECT_FALSE(host->atlasDirectAvailable());

    std::optional<ScriptValue> down;
    host->disconnect([&](const ScriptValue& v) { down = v; });
    settle([&] { return down.has_value(); });
    EXPECT_EQ(down->at("errorCode"), nullptr);
    EXPECT_EQ(down->at("status").at("state"), "disconnected");
    EXPECT_TRUE(host->atlasDirectAvailable());
}

TEST_F(HalvoVpnHostTest, FailedConnectAnswersTheFailureCodeInTheDictionary) {
    auto outcome = connect("de-1", "client\n");  // no permission yet
    EXPECT_EQ(outcome.at("errorCode"), "permission_required");
    // Without permission the same three events are recorded, with other codes.
    EXPECT_EQ(takeEvents(), (Texts{"connectRequested", "configurationRead:0", "connectResult:1"}));
    // An empty server id fails as invalid_profile.
    EXPECT_EQ(connect("", "p").at("errorCode"), "invalid_profile");
}

TEST_F(HalvoVpnHostTest, DisconnectsThatOverlapAreMergedAndAnsweredInOrderWithOneDictionary) {
    grant();
    connect("de-1", "client\n");
    takeEvents();

    std::vector<std::pair<int, ScriptValue>> answers;
    // Three disconnects are issued before the loop runs. Only one disconnectRequested is recorded,
    // and all three callbacks get the same dictionary in the order they were asked.
    for (int i = 0; i < 3; ++i) host->disconnect([&answers, i](const ScriptValue& v) { answers.emplace_back(i, v); });
    EXPECT_EQ(events, Texts{"disconnectRequested"});
    settle([&] { return !answers.empty(); });
    ASSERT_EQ(answers.size(), 3u) << "all three answered together";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(answers[i].first, i);
        EXPECT_EQ(answers[i].second, answers[0].second);
    }
    EXPECT_EQ(answers[0].second.at("status").at("state"), "disconnected");
    auto recorded = takeEvents();
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "disconnectRequested"), 1);
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "disconnectResult:0"), 1);
}

TEST_F(HalvoVpnHostTest, ADisconnectFromInsideACompletionStartsANewOne) {
    std::vector<ScriptValue> answers;
    host->disconnect([&](const ScriptValue& v) {
        answers.push_back(v);
        // Issued from inside the first completion, so it is not merged into the finished one and
        // makes a second request.
        host->disconnect([&](const ScriptValue& again) { answers.push_back(again); });
    });
    settle([&] { return answers.size() == 2; });
    auto recorded = takeEvents();
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "disconnectRequested"), 2);
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "disconnectResult:0"), 2);
}

TEST_F(HalvoVpnHostTest, ConnectWhileStartsAreBlockedIsCancelledWithTheCurrentStatus) {
    grant();
    // While starts are blocked, connect refreshes the status but starts no tunnel; showWindow then
    // lifts the block, and the same connect succeeds.
    desktop.setVpnStartsBlocked(true);
    auto outcome = connect("de-1", "client\n");
    EXPECT_EQ(outcome.at("errorCode"), "cancelled");
    EXPECT_EQ(outcome.at("status"), statusDictionary(host->coordinator()->snapshot()));
    EXPECT_EQ(outcome.at("status").at("state"), "disconnected");
    EXPECT_EQ(takeEvents(), (Texts{"connectRequested", "configurationRead:1"})) << "status refreshed, no connectResult";
    EXPECT_TRUE(session() == nullptr || session()->starts.empty());

    desktop.showWindow();
    EXPECT_EQ(connect("de-1", "client\n").at("errorCode"), nullptr);
}

TEST_F(HalvoVpnHostTest, ConnectsAreNotMerged) {
    grant();
    std::optional<ScriptValue> first, second;
    host->connect("de-1", "client\n", [&](const ScriptValue& v) { first = v; });
    // Unlike disconnects, each connect is passed on: the second is refused as
    // operation_in_progress and records its own result.
    host->connect("de-1", "client\n", [&](const ScriptValue& v) { second = v; });
    settle([&] { return first && second; });
    EXPECT_EQ(first->at("errorCode"), nullptr);
    EXPECT_EQ(second->at("errorCode"), "operation_in_progress") << "the state machine decides, each call answered";
    auto recorded = takeEvents();
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "connectRequested"), 2);
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "connectResult:1"), 1);
}

TEST_F(HalvoVpnHostTest, PermissionAnswersAndErrors) {
    std::vector<std::pair<std::optional<std::string>, std::optional<ScriptError>>> answers;
    auto collect = [&](std::optional<std::string> n, std::optional<ScriptError> e) { answers.emplace_back(n, e); };

    host->getPermissions(collect);
    settle([&] { return answers.size() == 1; });
    EXPECT_EQ(answers[0].first, "required");

    // Held consent keeps the first request pending, so the second is refused with a ScriptError
    // and no answer value.
    consentHeld = true;
    host->requestPermissions(collect);
    host->requestPermissions(collect);
    settle([&] { return answers.size() == 2; });
    ASSERT_TRUE(answers[1].second.has_value());
    EXPECT_FALSE(answers[1].first.has_value());
    const ScriptError& pending = *answers[1].second;
    EXPECT_EQ(pending.domain, "HalvoVPN");
    EXPECT_EQ(pending.code, 1);
    EXPECT_EQ(pending.userInfo.at("vpnError"), "operation_in_progress");
    EXPECT_EQ(pending.localizedDescription, "A VPN permission request is already pending.");

    // Denying the held consent answers the first request with denied.
    heldConsent(false);
    settle([&] { return answers.size() == 3; });
    EXPECT_EQ(answers[2].first, "denied");

    std::ofstream(dir_ / "TunnelConfigurations.json") << "{damaged";
    host->getPermissions(collect);
    settle([&] { return answers.size() == 4; });
    ASSERT_TRUE(answers[3].second.has_value());
    EXPECT_EQ(answers[3].second->userInfo.at("vpnError"), "configuration_failed");
    EXPECT_EQ(answers[3].second->localizedDescription, "The system could not read or save the VPN configuration.");
}

// "Allow VPN" in the window: when the tunnel service says what is missing
// (a system install, an answer), the person reads that, not the general text.
TEST_F(HalvoVpnHostTest, AllowingTheVpnTellsTheTunnelServicesCauseInWords) {
    // A direct-build bundle whose entitlement names the system-extension provider makes
    // requestPermissions submit an activation request to the fake manager.
    entitlements = nlohmann::json{{kNetworkExtensionEntitlement, {"packet-tunnel-provider-systemextension"}}};
    auto directStore = makeStore(/*direct=*/true);
    auto directHost = HalvoVpnHost::make(directStore, &loop);
    struct Case {
        const char* what;
        PlatformError error;
        const char* text;
    };
    const Case cases[] = {
        {"a user's own install",
         systemExtensionError(SystemExtensionErrorCode::approvalUnavailable,
                              "HalvoVPN is installed for one user only (under /home/a/.local), and its tunnel service "
                              "needs a system install."),
         "HalvoVPN is installed for one user only (under /home/a/.local), and its tunnel service needs a system "
         "install."},
        {"a service that does not answer",
         systemExtensionError(SystemExtensionErrorCode::serviceNotAnswering,
                              "The HalvoVPN tunnel service is installed but does not answer."),
         "The HalvoVPN tunnel service is installed but does not answer."},
        {"another failure keeps the general text", PlatformError{"Elsewhere", 9, "x"},
         "The system could not read or save the VPN configuration."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<ScriptError> error;
        bool answered = false;
        directHost->requestPermissions([&](std::optional<std::string>, std::optional<ScriptError> e) {
            error = std::move(e);
            answered = true;
        });
        loop.runUntilIdle();
        ASSERT_FALSE(extensions->requests.empty());
        // Each case reports on the newest request, since a failed activation is not remembered and
        // the next call submits a new one.
        const std::size_t last = extensions->requests.size() - 1;
        // The test plays the service and fails the request with the case's error.
        extensions->delegate(last)->requestDidFailWithError(*extensions->requests[last], c.error);
        settle([&] { return answered; });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->userInfo.at("vpnError"), "configuration_failed");
        EXPECT_EQ(error->localizedDescription, c.text);
    }
}

TEST_F(HalvoVpnHostTest, PermissionErrorOfAPlatformErrorIsConfigurationFailed) {
    // Any other platform error maps to configuration_failed, while a VpnFailure keeps its own
    // code.
    auto error = HalvoVpnHost::permissionError(PlatformError{"Elsewhere", 9, "x"});
    EXPECT_EQ(error.userInfo.at("vpnError"), "configuration_failed");
    EXPECT_EQ(HalvoVpnHost::permissionError(VpnFailure::permissionDenied).userInfo.at("vpnError"), "permission_denied");
}

TEST_F(HalvoVpnHostTest, CatalogEventsFromTheScriptAreFiltered) {
    struct Case {
        const char* name;
        std::int64_t code;
        const char* recorded;  // nullptr: nothing
    };
    // The code is kept only within a range for each name, e.g. 404 for catalogResult and 599 for
    // profileFailed, but not 42 or 600. connectionHealth outside 0 to 2, and names not accepted
    // (including wrong case and empty), record nothing.
    const Case cases[] = {
        {"catalogResult", 404, "catalogResult:404"},
        {"catalogResult", 42, "catalogResult"},
        {"catalogRequested", 100, "catalogRequested:100"},
        {"profileFailed", 599, "profileFailed:599"},
        {"profileFailed", 600, "profileFailed"},
        {"profileResult", 99, "profileResult"},
        {"catalogFailed", -1, "catalogFailed"},
        {"connectionHealth", 0, "connectionHealth:0"},
        {"connectionHealth", 2, "connectionHealth:2"},
        {"connectionHealth", 3, nullptr},
        {"connectionHealth", -1, nullptr},
        {"appStarted", 200, nullptr},
        {"connectResult", 0, nullptr},
        {"CatalogResult", 200, nullptr},
        {"", 200, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.code));
        host->recordCatalogEvent(c.name, c.code);
        EXPECT_EQ(takeEvents(), c.recorded ? Texts{c.recorded} : Texts{});
    }
}

TEST_F(HalvoVpnHostTest, StatusHandlerRecordsAndForwardsOnlyWhileInstalled) {
    grant();
    std::vector<ScriptValue> seen;
    host->setStatusHandler([&](const ScriptValue& s) { seen.push_back(s); });
    connect("de-1", "client\n");
    auto recorded = takeEvents();
    // Each status change is recorded once and forwarded once to the handler.
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "vpnStatus:1"), 1);  // connecting
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "vpnStatus:2"), 1);  // connected
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back().at("state"), "connected");

    // Clearing the handler stops both forwarding and the vpnStatus records.
    host->setStatusHandler(nullptr);
    std::optional<ScriptValue> down;
    host->disconnect([&](const ScriptValue& v) { down = v; });
    settle([&] { return down.has_value(); });
    EXPECT_EQ(seen.size(), 2u);
    recorded = takeEvents();
    EXPECT_EQ(std::count_if(recorded.begin(), recorded.end(), [](const std::string& e) { return e.rfind("vpnStatus", 0) == 0; }), 0);
}

TEST_F(HalvoVpnHostTest, DirectTrafficIsAvailableUntilOwnTunnelRuns) {
    EXPECT_TRUE(host->atlasDirectAvailable()) << "no manager known yet";
    grant();
    EXPECT_TRUE(host->atlasDirectAvailable());
    // Every status from connecting through disconnecting, and the raw value 6, counts as the own
    // tunnel running; only invalid makes direct traffic available again.
    for (auto status : {VpnStatus::connecting, VpnStatus::connected, VpnStatus::reasserting, VpnStatus::disconnecting,
                        static_cast<VpnStatus>(6)}) {
        session()->setStatusForTesting(status);
        EXPECT_FALSE(host->atlasDirectAvailable()) << static_cast<int>(status);
    }
    session()->setStatusForTesting(VpnStatus::invalid);
    EXPECT_TRUE(host->atlasDirectAvailable());
}

}  // namespace
}  // namespace halvo
