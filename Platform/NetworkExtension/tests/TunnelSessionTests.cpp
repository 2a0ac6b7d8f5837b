/*
 * Checks that a TunnelSession's status changes show at once through status(), while their
 * kVpnStatusDidChangeNotification is posted later on the main loop, and only for a real change.
 * The fixture installs a virtual-clock loop and, in SetUp, an observer that records each
 * notification's sender and its status; TearDown removes that observer.
 */
#include "Platform/NetworkExtension/TunnelSession.h"

#include <gtest/gtest.h>

#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/NetworkExtension/tests/FakeTunnelSession.h"

namespace halvo {
namespace {

class TunnelSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        token_ = NotificationCenter::defaultCenter().addObserver(
            kVpnStatusDidChangeNotification, nullptr, [this](const Notification& n) {
                // Reads status() when the observer runs, not when the change happened, so each
                // entry is the status at delivery.
                heard.push_back(static_cast<const TunnelSession*>(n.object)->status());
                objects.push_back(n.object);
            });
    }
    void TearDown() override { NotificationCenter::defaultCenter().removeObserver(token_); }

    MainLoop loop{MainLoop::Mode::virtualClock};
    ScopedMainLoop installed{loop};
    ObserverToken token_;
    std::vector<VpnStatus> heard;
    std::vector<const void*> objects;
};

TEST_F(TunnelSessionTest, StatusChangesAreVisibleAtOnceAndAnnouncedOnTheLoopOnlyWhenTheyChange) {
    FakeTunnelSession session(loop);
    EXPECT_EQ(session.status(), VpnStatus::disconnected);

    ProviderStartOptions options;
    options.emplace("serverId", StartOptionValue::text("de-1"));
    ASSERT_TRUE(session.startTunnel(options).ok());
    EXPECT_EQ(session.status(), VpnStatus::connecting);
    EXPECT_TRUE(heard.empty()) << "no observer may run inside startTunnel()";

    session.setStatusForTesting(VpnStatus::connecting);  // no change: nothing announced
    loop.runUntilIdle();
    ASSERT_EQ(heard, std::vector<VpnStatus>{VpnStatus::connecting});
    EXPECT_EQ(objects.front(), &session);

    session.setStatusForTesting(VpnStatus::connected);
    session.stopTunnel();
    EXPECT_EQ(session.status(), VpnStatus::disconnecting);
    EXPECT_EQ(heard.size(), 1u) << "no observer may run inside stopTunnel()";
    loop.runUntilIdle();
    EXPECT_EQ(session.status(), VpnStatus::disconnected);
    // One from the start, then one each for connected, disconnecting and the disconnected the fake
    // reaches on the loop.
    EXPECT_EQ(heard.size(), 4u);
}

}  // namespace
}  // namespace halvo
