/*
 * Sets up a test harness for the VPN host. SetUp chains to the connection fixture, builds a store
 * and a host over its loop, and installs both as the shared instances. It keeps the previous
 * desktop host so that TearDown can drain the loop and then restore it. The helpers drive the
 * host's asynchronous calls to completion on the virtual clock.
 */
#pragma once

// The process-wide VPN host and desktop host replaced by test instances over
// the connection fixture's store.

#include "App/Connection/HalvoDesktopHost.h"
#include "App/Connection/HalvoVpnHost.h"
#include "App/Connection/tests/ConnectionFixture.h"

namespace halvo {

class HostTest : public ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        // The hook copies connectOnStart into each fake session it is handed, so a test must set
        // the field before the session is made.
        service->prepare = [this](FakeTunnelSession& s) { s.connectOnStart = connectOnStart; };
        store = makeStore();
        host = HalvoVpnHost::make(store, &loop);
        HalvoVpnHost::setSharedForTesting(host);
        previousDesktop = HalvoDesktopHost::setSharedForTesting(&desktop);
    }
    void TearDown() override {
        // The loop is drained while the shared host is still installed, so queued work runs
        // against it before it is cleared.
        loop.runUntilIdle();
        HalvoVpnHost::setSharedForTesting(nullptr);
        HalvoDesktopHost::setSharedForTesting(previousDesktop);
        ConnectionTest::TearDown();
    }

    // Runs the loop (moving the virtual clock) until `done` or `limit`.
    void settle(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        loop.runUntilIdle();
        // The clock moves in 100 ms steps, so the default 60 s limit allows at most 600 advances
        // before the assertion fails.
        for (auto waited = std::chrono::milliseconds(0); !done() && waited < limit; waited += std::chrono::milliseconds(100))
            loop.advance(std::chrono::milliseconds(100));
        ASSERT_TRUE(done()) << "no answer in time";
    }

    // Grants the permission: the configuration is saved and enabled.
    void grant() {
        std::optional<std::string> name;
        host->requestPermissions([&](std::optional<std::string> n, std::optional<ScriptError>) { name = n; });
        settle([&] { return name.has_value(); });
        ASSERT_EQ(name, "granted");
        takeEvents();
    }
    ScriptValue connect(const std::string& server, const std::string& profile) {
        std::optional<ScriptValue> answer;
        host->connect(server, profile, [&](const ScriptValue& v) { answer = v; });
        settle([&] { return answer.has_value(); });
        // If no answer arrived, this returns a null ScriptValue after settle has already recorded
        // the failure.
        return answer.value_or(nullptr);
    }
    std::shared_ptr<FakeTunnelSession> session() const {
        return store->manager() ? std::dynamic_pointer_cast<FakeTunnelSession>(store->manager()->connection()) : nullptr;
    }

    bool connectOnStart = true;
    std::shared_ptr<NetworkExtensionStore> store;
    std::shared_ptr<HalvoVpnHost> host;
    HalvoDesktopHost desktop;
    HalvoDesktopHost* previousDesktop = nullptr;
};

}  // namespace halvo
