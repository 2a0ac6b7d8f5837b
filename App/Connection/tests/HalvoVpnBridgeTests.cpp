/*
 * Tests HalvoVpnBridge as the script sees it. The fixture registers the module on a ScriptHost
 * bound to the test loop, and Script records every resolve, reject and device event by call id.
 * call invokes a method by module and name; answer waits until that call is settled and expects a
 * resolution. The cases check the module name, methods and events, and that status, connect and
 * disconnect always resolve with dictionaries. They also check that permission failures reject
 * with VPN error codes, that script diagnostics are filtered, and that status events flow only
 * between addListener and removeListeners.
 */
#include "App/Connection/HalvoVpnBridge.h"

#include <algorithm>

#include "App/Connection/tests/HostFixture.h"
#include "Platform/ScriptHost/ScriptHost.h"

namespace halvo {
namespace {

// The script side: what it heard, by call id and as events.
class Script : public ScriptHostObserver {
public:
    std::map<ScriptCallId, ScriptValue> resolved;
    // The error code, the message, and whether an error object came with the rejection.
    std::map<ScriptCallId, std::tuple<std::string, std::string, bool>> rejected;
    std::vector<std::pair<std::string, ScriptValue>> events;

    void promiseResolved(ScriptCallId call, const ScriptValue& value) override { resolved[call] = value; }
    void promiseRejected(ScriptCallId call, const std::string& code, const std::string& message,
                         const std::optional<ScriptError>& error) override {
        rejected[call] = {code, message, error.has_value()};
    }
    void deviceEvent(const std::string& name, const ScriptValue& body) override { events.emplace_back(name, body); }
    // True once the call was either resolved or rejected.
    [[nodiscard]] bool answered(ScriptCallId call) const { return resolved.count(call) || rejected.count(call); }
};

class HalvoVpnBridgeTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        scriptHost.registerModule<HalvoVpnBridge>();
        scriptHost.setObserver(script);
        scriptHost.start();
    }
    void TearDown() override {
        // Stops the script host before the base fixture is torn down.
        scriptHost.invalidate();
        HostTest::TearDown();
    }

    ScriptCallId call(std::string_view method, ScriptValue args = ScriptValue::array()) {
        auto id = scriptHost.invoke("HalvoVpnMacNative", method, args);
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().description);
        // A failed invoke records the failure and yields id 0, so the test carries on and fails in
        // its own expectations.
        return id.ok() ? *id : 0;
    }
    ScriptValue answer(ScriptCallId id) {
        settle([&] { return script->answered(id); });
        EXPECT_TRUE(script->resolved.count(id)) << "rejected where a resolution was due";
        return script->resolved.count(id) ? script->resolved[id] : ScriptValue();
    }

    ScriptHost scriptHost{loop};
    std::shared_ptr<Script> script = std::make_shared<Script>();
};

TEST_F(HalvoVpnBridgeTest, IsTheModuleTheScriptLooksFor) {
    EXPECT_EQ(scriptHost.moduleNames(), std::vector<std::string>{"HalvoVpnMacNative"});
    auto module = std::dynamic_pointer_cast<HalvoVpnBridge>(scriptHost.module("HalvoVpnMacNative"));
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->supportedEvents(), std::vector<std::string>{"halvoVpnStatusChanged"});
    for (const char* method : {"recordDiagnosticEvent", "getPermissions", "requestPermissions", "getStatus", "connect",
                               "disconnect", "addListener", "removeListeners"})
        EXPECT_TRUE(module->methods().count(method)) << method;
}

TEST_F(HalvoVpnBridgeTest, StatusConnectAndDisconnectOnlyEverResolve) {
    EXPECT_EQ(answer(call("getStatus")).at("state"), "disconnected");

    // Before requestPermissions a connect still resolves, carrying permission_required and a null
    // server id.
    auto refused = answer(call("connect", {"de-1", "client\n"}));
    EXPECT_EQ(refused.at("errorCode"), "permission_required");
    EXPECT_EQ(refused.at("status").at("serverId"), nullptr);

    EXPECT_EQ(answer(call("requestPermissions")), "granted");
    auto first = call("connect", {"de-1", "client\n"});
    // Both calls go out before the loop runs; the second finds the first in progress and resolves
    // with operation_in_progress.
    auto second = call("connect", {"de-1", "client\n"});
    EXPECT_EQ(answer(first).at("errorCode"), nullptr);
    EXPECT_EQ(answer(second).at("errorCode"), "operation_in_progress");
    EXPECT_EQ(answer(call("disconnect")).at("errorCode"), nullptr);
    EXPECT_TRUE(script->rejected.empty());
}

TEST_F(HalvoVpnBridgeTest, PermissionFailuresRejectWithTheVpnErrorCodeAndNoErrorObject) {
    consentHeld = true;
    auto first = call("requestPermissions");
    auto second = call("requestPermissions");
    // The second request is answered while the first still waits on heldConsent.
    settle([&] { return script->answered(second); });
    ASSERT_TRUE(script->rejected.count(second));
    EXPECT_EQ(script->rejected[second],
              std::make_tuple(std::string("operation_in_progress"),
                              std::string("A VPN permission request is already pending."), false));
    heldConsent(true);
    EXPECT_EQ(answer(first), "granted");
    EXPECT_EQ(answer(call("getPermissions")), "granted");

    // A damaged store file makes the next read fail with configuration_failed.
    std::ofstream(dir_ / "TunnelConfigurations.json") << "{damaged";
    auto failed = call("getPermissions");
    settle([&] { return script->answered(failed); });
    ASSERT_TRUE(script->rejected.count(failed));
    EXPECT_EQ(std::get<0>(script->rejected[failed]), "configuration_failed");
    EXPECT_EQ(std::get<1>(script->rejected[failed]), "The system could not read or save the VPN configuration.");
}

TEST_F(HalvoVpnBridgeTest, DiagnosticEventsFromTheScriptAreRangeCheckedAndFiltered) {
    takeEvents();
    // The double 404.0 is accepted as code 404. profileResult with 42 is recorded without its
    // code. appStarted and an unknown name record nothing.
    call("recordDiagnosticEvent", {"catalogResult", 404.0});
    call("recordDiagnosticEvent", {"profileResult", 42});
    call("recordDiagnosticEvent", {"appStarted", 200});
    call("recordDiagnosticEvent", {"notAnEvent", 200});
    loop.runUntilIdle();
    EXPECT_EQ(takeEvents(), (Texts{"catalogResult:404", "profileResult"}));
    EXPECT_TRUE(script->resolved.empty() && script->rejected.empty()) << "answers nothing";

    // Codes that are out of range, not a number, or text are refused by invoke itself, so nothing
    // is posted and no event is recorded.
    for (const ScriptValue& code : {ScriptValue(1e300), ScriptValue(-1e19), ScriptValue(std::nan("")), ScriptValue("404")}) {
        SCOPED_TRACE(code.dump());
        auto refused = scriptHost.invoke("HalvoVpnMacNative.recordDiagnosticEvent", {"catalogResult", code});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, static_cast<int>(ScriptHostErrorCode::invalidArguments));
    }
    loop.runUntilIdle();
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(HalvoVpnBridgeTest, StatusEventsFlowOnlyWhileTheScriptListens) {
    EXPECT_EQ(answer(call("requestPermissions")), "granted");
    answer(call("connect", {"de-1", "client\n"}));
    EXPECT_TRUE(script->events.empty()) << "nobody listens yet";

    call("addListener", {"halvoVpnStatusChanged"});
    auto down = call("disconnect");
    answer(down);
    ASSERT_FALSE(script->events.empty());
    for (const auto& [name, body] : script->events) {
        EXPECT_EQ(name, "halvoVpnStatusChanged");
        EXPECT_TRUE(body.contains("revision") && body.contains("state") && body.contains("serverId") &&
                    body.contains("failureCode"));
    }
    EXPECT_EQ(script->events.back().second.at("state"), "disconnected");
    auto recorded = takeEvents();
    EXPECT_TRUE(std::count(recorded.begin(), recorded.end(), "vpnStatus:0"));

    // Removing the listener stops both the script events and the vpnStatus diagnostics for the
    // next connect.
    call("removeListeners", {1});
    loop.runUntilIdle();
    const auto heard = script->events.size();
    answer(call("connect", {"de-1", "client\n"}));
    EXPECT_EQ(script->events.size(), heard);
    recorded = takeEvents();
    EXPECT_EQ(std::count_if(recorded.begin(), recorded.end(), [](const std::string& e) { return e.rfind("vpnStatus", 0) == 0; }), 0);
}

TEST_F(HalvoVpnBridgeTest, StopObservingClearsTheHostHandlerWhoeverInstalledIt) {
    std::vector<ScriptValue> direct;
    // A handler set directly on the host is cleared by the script's removeListeners as well.
    host->setStatusHandler([&](const ScriptValue& s) { direct.push_back(s); });
    call("addListener", {"halvoVpnStatusChanged"});
    call("removeListeners", {1});
    loop.runUntilIdle();
    EXPECT_EQ(answer(call("requestPermissions")), "granted");
    answer(call("connect", {"de-1", "client\n"}));
    EXPECT_TRUE(direct.empty());
    EXPECT_TRUE(script->events.empty());
}

}  // namespace
}  // namespace halvo
