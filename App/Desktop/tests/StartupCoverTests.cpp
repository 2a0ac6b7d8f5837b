/*
 * Drives StartupCover on a virtual-clock MainLoop, so its timer fires only when the test advances
 * time. The cover lifts once it has seen both the content and the atlas notification on its
 * NotificationCenter, in either order. A 30-second wait starts the first time the attached window
 * becomes visible. If the wait runs out before both notifications arrive, the cover moves to
 * failed with a fixed message. The fixture records each jsonDescription() its observer receives in
 * changes_, one entry per change.
 */
#include "App/Desktop/StartupCover.h"

#include <gtest/gtest.h>

#include <chrono>

namespace halvo {
namespace {

using namespace std::chrono_literals;

class StartupCoverTest : public ::testing::Test {
protected:
    // loop_ is declared before installed_, so the virtual loop exists and is installed before the
    // body builds the window and the cover. The 92 × 92 image gives the cover an icon.
    StartupCoverTest() : installed_(loop_) {
        window_ = Window::make({420, 740}, "HalvoVPN");
        cover_.emplace(std::make_shared<Image>(Size{92, 92}), center_, loop_);
        token_ = cover_->addObserver([this](const StartupCover& cover) { changes_.push_back(cover.jsonDescription()); });
    }

    void contentAppeared() { center_.post(StartupCover::kContentDidAppearNotification, &rootView_); }
    void atlasSettled() { center_.post(StartupCover::kAtlasDidSettleNotification, &atlasView_); }

    MainLoop loop_{MainLoop::Mode::virtualClock};
    ScopedMainLoop installed_;
    NotificationCenter center_;
    std::shared_ptr<Window> window_;
    std::optional<StartupCover> cover_;
    ObserverToken token_;
    std::vector<nlohmann::json> changes_;
    // The two ints are used only for their addresses, as distinct senders of the posts.
    int rootView_ = 0;
    int atlasView_ = 0;
};

TEST_F(StartupCoverTest, BothNotificationsInEitherOrderLiftItForGood) {
    for (bool contentFirst : {true, false}) {
        // Each pass replaces the cover. The window is never shown here, so no wait starts and only
        // the notifications decide the state.
        cover_.emplace(nullptr, center_, loop_);
        cover_->attach(window_);
        contentFirst ? contentAppeared() : atlasSettled();
        EXPECT_EQ(cover_->state(), StartupCover::State::covering) << contentFirst;
        contentFirst ? contentAppeared() : atlasSettled();  // repeats change nothing
        EXPECT_TRUE(cover_->isCovering()) << contentFirst;
        contentFirst ? atlasSettled() : contentAppeared();
        EXPECT_EQ(cover_->state(), StartupCover::State::lifted) << contentFirst;
        contentAppeared();
        atlasSettled();
        EXPECT_EQ(cover_->state(), StartupCover::State::lifted);
    }
}

TEST_F(StartupCoverTest, ThirtySecondsAfterItIsShownTheFailureTextAppears) {
    window_->makeKeyAndOrderFront();
    cover_->attach(window_);
    EXPECT_TRUE(cover_->isWaiting());
    contentAppeared();  // one of the two is not enough
    // At 29999 ms the cover is still covering and no observer has been called. One more
    // millisecond reaches exactly 30000 ms and fires the wait.
    loop_.advance(29999ms);
    EXPECT_EQ(cover_->state(), StartupCover::State::covering);
    EXPECT_TRUE(changes_.empty());
    loop_.advance(1ms);
    EXPECT_EQ(cover_->state(), StartupCover::State::failed);
    EXPECT_EQ(cover_->jsonDescription(),
              (nlohmann::json{{"covering", true},
                              {"icon", true},
                              {"failed", true},
                              {"text", "HalvoVPN could not start. Quit and try again."}}));
    ASSERT_EQ(changes_.size(), 1u);

    // A late settle still lifts the cover, text and all.
    loop_.advance(10s);
    // The content notification came before the wait ran out, so this settle is the second of the
    // pair. It lifts the cover even from failed, and startupFailed() stays true afterwards.
    atlasSettled();
    EXPECT_EQ(cover_->state(), StartupCover::State::lifted);
    EXPECT_EQ(cover_->jsonDescription(), (nlohmann::json{{"covering", false}}));
    EXPECT_TRUE(cover_->startupFailed());
    EXPECT_EQ(changes_.size(), 2u);
}

TEST_F(StartupCoverTest, LiftedInTimeTheTextNeverShows) {
    window_->makeKeyAndOrderFront();
    cover_->attach(window_);
    loop_.advance(20s);
    atlasSettled();
    contentAppeared();
    EXPECT_FALSE(cover_->isWaiting());
    // Lifting cancels the pending 30-second timer, so the later advance has nothing to fire.
    EXPECT_EQ(loop_.pendingTimerCount(), 0u);
    loop_.advance(60s);
    EXPECT_FALSE(cover_->startupFailed());
    EXPECT_EQ(changes_, (std::vector<nlohmann::json>{nlohmann::json{{"covering", false}}}));
}

TEST_F(StartupCoverTest, TheWaitStartsWhenTheWindowIsFirstVisible) {
    cover_->attach(window_);  // a start minimised to the menu bar: the window stays hidden
    EXPECT_FALSE(cover_->isWaiting());
    loop_.advance(5min);
    EXPECT_EQ(cover_->state(), StartupCover::State::covering);

    window_->makeKeyAndOrderFront();
    EXPECT_TRUE(cover_->isWaiting());
    window_->orderOut();  // hiding it again does not restart or stop the wait
    loop_.advance(30s);
    EXPECT_EQ(cover_->state(), StartupCover::State::failed);
}

TEST_F(StartupCoverTest, LiftedBeforeItWasEverShownNoWaitStarts) {
    cover_->attach(window_);
    contentAppeared();
    atlasSettled();
    window_->makeKeyAndOrderFront();
    EXPECT_FALSE(cover_->isWaiting());
    EXPECT_EQ(loop_.pendingTimerCount(), 0u);
}

TEST_F(StartupCoverTest, WithoutAnIconOnlyTheTextShows) {
    cover_.emplace(nullptr, center_, loop_);
    EXPECT_EQ(cover_->jsonDescription(), (nlohmann::json{{"covering", true}, {"icon", false}, {"failed", false}}));
}

TEST_F(StartupCoverTest, ACoverThatGoesAwayCancelsItsWait) {
    window_->makeKeyAndOrderFront();
    cover_->attach(window_);
    ASSERT_EQ(loop_.pendingTimerCount(), 1u);
    // Destroying the cover cancels its timer and ends its observation. The posts, hide and advance
    // that follow exercise a cover that no longer exists.
    cover_.reset();
    EXPECT_EQ(loop_.pendingTimerCount(), 0u);
    contentAppeared();  // no longer observed
    window_->orderOut();
    loop_.advance(1min);
}

}  // namespace
}  // namespace halvo
