#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Runtime/MainLoop.h"
#include "Platform/Runtime/Task.h"
#include "VpnCore/Engine/VpnCoordinator.h"
#include "VpnCore/Engine/tests/FakeTunnelDriver.h"

namespace halvo {

// "state" or "state(server)" or "state(server,failure)"; server "-" for none.
inline std::string describe(const VpnSnapshot& s) {
    std::string text(rawValue(s.state));
    if (s.serverID || s.failure) {
        text += "(" + s.serverID.value_or("-");
        if (s.failure) text += "," + std::string(rawValue(*s.failure));
        text += ")";
    }
    return text;
}

inline std::string describe(const VpnOutcome& o) {
    return std::string(o.error ? rawValue(*o.error) : "ok") + " " + describe(o.snapshot);
}

// Installs a listener that records every published state of `coordinator`
// as text. The record is shared with the listener, never captured by
// reference: when a failed ASSERT leaves a test while an operation is still
// suspended, the loop's destructor resumes that operation after the test's
// locals are gone, and it may still publish.
inline std::shared_ptr<std::vector<std::string>> recordPublished(VpnCoordinator& coordinator) {
    auto seen = std::make_shared<std::vector<std::string>>();
    coordinator.setOnStatusChanged([seen](const VpnSnapshot& s) { seen->push_back(describe(s)); });
    return seen;
}

// A coordinator over a fake driver on a virtual-clock main loop, with the
// system's settings: poll 0.1 s, connect 40 s, disconnect 15 s. Every
// published snapshot is recorded and checked for consecutive revisions.
class CoordinatorTest : public ::testing::Test {
protected:
    using Strings = std::vector<std::string>;

    void SetUp() override {
        ASSERT_NE(coordinator, nullptr);
        coordinator->setOnStatusChanged([this](const VpnSnapshot& s) { published.push_back(s); });
    }
    void TearDown() override {
        for (std::size_t i = 1; i < published.size(); ++i)
            EXPECT_EQ(published[i].revision, published[i - 1].revision + 1) << "revision gap at " << i;
        if (!published.empty()) {
            EXPECT_EQ(published.back(), coordinator->snapshot());
        }
        // A test's own listener may capture its locals, which are gone by now;
        // operations still suspended resume when the loop is destroyed.
        if (coordinator) coordinator->setOnStatusChanged(nullptr);
    }

    template <typename T>
    auto run(Task<T> task) {
        return spawnWithResult(loop, std::move(task));
    }

    Strings publishedTexts(std::size_t from = 0) const {
        Strings out;
        for (std::size_t i = from; i < published.size(); ++i) out.push_back(describe(published[i]));
        return out;
    }

    // Puts the fake tunnel in `phase` for `server` without telling anyone.
    void tunnelIs(VpnPhase phase, std::optional<std::string> server) {
        driver->setServerID(std::move(server));
        driver->setPhase(phase, /*notify=*/false);
    }

    // Declared before the loop, so it outlives what the loop's destructor resumes.
    std::vector<VpnSnapshot> published;
    MainLoop loop{MainLoop::Mode::virtualClock};
    ScopedMainLoop installed{loop};
    std::shared_ptr<FakeTunnelDriver> driver = std::make_shared<FakeTunnelDriver>(loop);
    std::shared_ptr<VpnCoordinator> coordinator = VpnCoordinator::create(driver, 0.1, 40, 15, &loop);
};

}  // namespace halvo
