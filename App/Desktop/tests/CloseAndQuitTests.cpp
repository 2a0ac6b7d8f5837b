/*
 * Tests how DesktopShell closes the window and quits. Every close or quit asks FakeVpnControl to
 * disconnect and waits until the test answers through finishDisconnect. Success hides the window
 * or ends the application, while each failure shape in kFailedOutcomes brings back the open state
 * checked by expectOpen. QuitDelegate answers termination with later and relays the shell's
 * verdict. The closeToTray preference decides whether a close hides to the menu bar or becomes a
 * quit.
 */
#include <gtest/gtest.h>

#include "App/Desktop/DesktopPreferences.h"
#include "App/Desktop/tests/DesktopShellFixture.h"

namespace halvo::testing {
namespace {

// Hands every termination request to the quit flow and answers later, as
// the application delegate does.
class QuitDelegate final : public ApplicationDelegate {
public:
    // The shell is held by reference; the fixture keeps it alive for as long as the delegate is
    // used.
    explicit QuitDelegate(DesktopShell& shell) : shell_(shell) {}
    // requests counts only the calls the application makes; a terminate made while one is pending
    // never reaches the delegate.
    TerminateReply applicationShouldTerminate(Application& app) override {
        ++requests;
        // The application is captured by reference, and the reply goes to it only when the shell's
        // disconnect completes.
        shell_.quit([&app](bool yes) { app.replyToApplicationShouldTerminate(yes); });
        return TerminateReply::later;
    }
    int requests = 0;

private:
    DesktopShell& shell_;
};

class CloseAndQuitTest : public DesktopShellTest {
protected:
    // shownObjects_ is cleared after installWindow, so any show announced while installing does
    // not count toward later checks.
    CloseAndQuitTest() {
        delegate_ = std::make_shared<QuitDelegate>(*shell_);
        application_.setDelegate(delegate_);
        window_ = installWindow();
        shownObjects_.clear();
    }

    // The whole default record is written with only closeToTray replaced, so every other field
    // keeps its default value.
    void setCloseToTray(nlohmann::json value) {
        nlohmann::json record = DesktopPreferences::defaults();
        record["closeToTray"] = std::move(value);
        ASSERT_FALSE(defaults_->set(DesktopPreferences::kKey, record));
    }

    // This is the state every failed close or quit must return to: no quit, no close, starts
    // allowed, and the window visible.
    void expectOpen(const std::string& label) {
        EXPECT_FALSE(core_.quitting()) << label;
        EXPECT_FALSE(core_.closingWindow()) << label;
        EXPECT_FALSE(core_.vpnStartsBlocked()) << label;
        EXPECT_TRUE(window_->isVisible()) << label;
    }

    std::shared_ptr<QuitDelegate> delegate_;
    std::shared_ptr<Window> window_;
};

// Failed disconnects: an error code, no "errorCode" at all, or no dictionary.
const std::vector<std::pair<std::string, nlohmann::json>> kFailedOutcomes = {
    {"timeout", outcome("disconnect_timeout")},
    {"missing errorCode", nlohmann::json{{"status", succeeded()["status"]}}},
    {"errorCode false", outcome(false)},
    {"not a dictionary", nlohmann::json("ok")},
};

// Asking for vpn atlas traffic first lets the close be seen stopping the recording. The window
// stays up while the disconnect waits. A successful answer hides the window without releasing it,
// keeps starts blocked, posts no show notification and never involves termination.
TEST_F(CloseAndQuitTest, CloseToMenuBarHidesOnlyAfterTheDisconnectAndKeepsStartsBlocked) {
    (void)invoke("readAtlasTraffic", R"({"source":"vpn"})");
    window_->performClose();
    EXPECT_TRUE(window_->isVisible());  // still there while the VPN goes down
    EXPECT_TRUE(core_.closingWindow());
    EXPECT_TRUE(core_.vpnStartsBlocked());
    EXPECT_TRUE(core_.isClosing());
    EXPECT_EQ(vpn_->stopMessages, 1);  // atlas recording stopped
    EXPECT_EQ(shell_->atlasSource(), std::nullopt);
    ASSERT_EQ(vpn_->disconnects.size(), 1u);

    vpn_->finishDisconnect(succeeded());
    EXPECT_FALSE(window_->isOrderedIn());
    EXPECT_FALSE(window_->isReleased());
    EXPECT_FALSE(core_.closingWindow());
    EXPECT_TRUE(core_.vpnStartsBlocked());
    EXPECT_TRUE(shownObjects_.empty());
    EXPECT_FALSE(application_.isTerminationPending());
    EXPECT_EQ(delegate_->requests, 0);
}

// The same window is reused for each failure shape, since every pass ends open. Each pass sees
// exactly one new disconnect, because finishDisconnect removed the previous one. Each failure
// posts exactly one show notification.
TEST_F(CloseAndQuitTest, CloseWhoseDisconnectFailsShowsTheWindowAgain) {
    for (const auto& [label, answer] : kFailedOutcomes) {
        window_->performClose();
        ASSERT_EQ(vpn_->disconnects.size(), 1u) << label;
        vpn_->finishDisconnect(answer);
        expectOpen(label);
        EXPECT_EQ(shownObjects_.size(), 1u) << label;  // shown while no close is under way any more
        shownObjects_.clear();
    }
}

// The second close is ignored, so only one disconnect waits, and its success alone hides the
// window.
TEST_F(CloseAndQuitTest, ASecondCloseWhileTheFirstWaitsDoesNothing) {
    window_->performClose();
    window_->performClose();
    EXPECT_EQ(vpn_->disconnects.size(), 1u);
    EXPECT_TRUE(window_->isVisible());
    vpn_->finishDisconnect(succeeded());
    EXPECT_FALSE(window_->isOrderedIn());
}

// Each of the three ways of showing lifts the block and posts exactly one notification, whose
// object is the window.
TEST_F(CloseAndQuitTest, StartsStayBlockedUntilTheWindowIsNextShown) {
    const std::vector<std::pair<std::string, std::function<void()>>> shows = {
        {"show window command", [&] { core_.showWindow(); }},
        {"menu item", [&] { ASSERT_TRUE(shell_->statusItem()->chooseMenuItem("home")); }},
        {"script action", [&] { expectText(invoke("showWindow", "{}"), "null"); }},
    };
    for (const auto& [label, show] : shows) {
        window_->performClose();
        vpn_->finishDisconnect(succeeded());
        ASSERT_TRUE(core_.vpnStartsBlocked()) << label;
        shownObjects_.clear();
        show();
        expectOpen(label);
        EXPECT_EQ(shownObjects_, std::vector<const void*>{window_.get()}) << label;
    }
}

// With closeToTray set to false, the close becomes one termination request, and the window stays
// visible until the quit's disconnect succeeds.
TEST_F(CloseAndQuitTest, CloseToTrayFalseQuitsInstead) {
    setCloseToTray(false);
    window_->performClose();
    EXPECT_TRUE(window_->isVisible());
    EXPECT_EQ(delegate_->requests, 1);
    EXPECT_TRUE(core_.quitting());
    EXPECT_FALSE(core_.closingWindow());
    EXPECT_TRUE(application_.isTerminationPending());
    vpn_->finishDisconnect(succeeded());
    EXPECT_TRUE(application_.isTerminated());
}

// Only a JSON false turns a close into a quit; true, the text "false", 0 and null all close to the
// menu bar. Each pass finishes the disconnect and shows the window again, so the next pass starts
// open.
TEST_F(CloseAndQuitTest, CloseToTrayOtherThanFalseClosesToTheMenuBar) {
    for (const auto& value : {nlohmann::json(true), nlohmann::json("false"), nlohmann::json(0), nlohmann::json()}) {
        setCloseToTray(value);
        window_->performClose();
        EXPECT_EQ(delegate_->requests, 0) << value;
        EXPECT_TRUE(core_.closingWindow()) << value;
        vpn_->finishDisconnect(succeeded());
        core_.showWindow();
    }
    // No stored record at all: the defaults close to the menu bar too.
    ASSERT_FALSE(defaults_->removeObject(DesktopPreferences::kKey));
    window_->performClose();
    EXPECT_TRUE(core_.closingWindow());
}

// terminate is answered later, blocks starts and stops atlas recording. After a successful
// disconnect the application is terminated, quitting stays true and the status item is removed.
TEST_F(CloseAndQuitTest, QuitWaitsForTheDisconnectAndRemovesTheMenuBarItem) {
    (void)invoke("readAtlasTraffic", R"({"source":"vpn"})");
    application_.terminate();
    EXPECT_TRUE(application_.isTerminationPending());  // answered at once with "later"
    EXPECT_FALSE(application_.isTerminated());
    EXPECT_TRUE(core_.quitting());
    EXPECT_TRUE(core_.vpnStartsBlocked());
    EXPECT_EQ(vpn_->stopMessages, 1);

    // During the quit, showing the window neither lifts the block nor announces it.
    core_.showWindow();
    EXPECT_TRUE(core_.vpnStartsBlocked());
    EXPECT_TRUE(shownObjects_.empty());
    // A second request while the first waits is ignored.
    application_.terminate();
    EXPECT_EQ(delegate_->requests, 1);

    vpn_->finishDisconnect(succeeded());
    EXPECT_TRUE(application_.isTerminated());
    EXPECT_TRUE(core_.quitting());
    EXPECT_TRUE(shell_->statusItem()->isRemoved());
}

// The window is ordered out before each quit, yet every failure shape brings it back, cancels the
// pending termination and keeps the status item.
TEST_F(CloseAndQuitTest, AFailedQuitIsCancelledAndTheWindowComesBack) {
    for (const auto& [label, answer] : kFailedOutcomes) {
        window_->orderOut();
        application_.terminate();
        vpn_->finishDisconnect(answer);
        EXPECT_FALSE(application_.isTerminated()) << label;
        EXPECT_FALSE(application_.isTerminationPending()) << label;
        EXPECT_FALSE(shell_->statusItem()->isRemoved()) << label;
        expectOpen(label);
    }
    // A cancelled quit can be asked again and then succeed.
    application_.terminate();
    vpn_->finishDisconnect(succeeded());
    EXPECT_TRUE(application_.isTerminated());
}

// A close followed by a quit queues two disconnects, the close's first. Answering the first hides
// the window but leaves the termination pending; only the second ends the application.
TEST_F(CloseAndQuitTest, QuitDuringACloseWaitsForBoth) {
    window_->performClose();
    application_.terminate();
    EXPECT_EQ(vpn_->disconnects.size(), 2u);
    EXPECT_TRUE(core_.closingWindow());
    EXPECT_TRUE(core_.quitting());
    // A close request while quitting is allowed.
    EXPECT_TRUE(shell_->windowShouldClose(*window_));

    vpn_->finishDisconnect(succeeded());  // the close's
    EXPECT_FALSE(window_->isOrderedIn());
    EXPECT_FALSE(core_.closingWindow());
    EXPECT_FALSE(application_.isTerminated());
    vpn_->finishDisconnect(succeeded());  // the quit's
    EXPECT_TRUE(application_.isTerminated());
}

// A failed close during a quit neither shows the window again nor lifts the block. Only once the
// quit also fails does the open state return.
TEST_F(CloseAndQuitTest, FailedCloseDuringAQuitDoesNotLiftTheBlock) {
    window_->performClose();
    application_.terminate();
    vpn_->finishDisconnect(outcome("disconnect_timeout"));  // the close's
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(core_.vpnStartsBlocked());
    EXPECT_TRUE(shownObjects_.empty());
    vpn_->finishDisconnect(outcome("disconnect_timeout"));  // the quit's
    EXPECT_FALSE(application_.isTerminated());
    expectOpen("after both failed");
}

// When a quit is already waiting, a close hides the window at once and starts no disconnect of its
// own.
TEST_F(CloseAndQuitTest, CloseDuringAQuitClosesTheWindowAtOnce) {
    application_.terminate();
    window_->performClose();
    EXPECT_FALSE(window_->isOrderedIn());
    EXPECT_EQ(vpn_->disconnects.size(), 1u);  // no second disconnect for the close
    vpn_->finishDisconnect(succeeded());
    EXPECT_TRUE(application_.isTerminated());
}

// The quit menu item goes straight to the termination request; the action handler installed here
// never hears of it.
TEST_F(CloseAndQuitTest, QuitFromTheMenuRunsTheQuitFlowWithoutAnEvent) {
    std::vector<std::string> events;
    core_.setActionHandler([&](const std::string& id) { events.push_back(id); });
    ASSERT_TRUE(shell_->statusItem()->chooseMenuItem("quit"));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(delegate_->requests, 1);
    vpn_->finishDisconnect(succeeded());
    EXPECT_TRUE(application_.isTerminated());
}

// The waiting completion is taken out of the fake and the shell is destroyed before it runs. The
// quit's callback still receives true.
TEST_F(CloseAndQuitTest, ADisconnectReportAfterTheShellIsGoneStillAnswersTheQuit) {
    std::optional<bool> answered;
    shell_->quit([&](bool yes) { answered = yes; });
    auto pending = std::move(vpn_->disconnects.front());
    vpn_->disconnects.clear();
    shell_.reset();
    pending(succeeded());
    EXPECT_EQ(answered, true);
}

}  // namespace
}  // namespace halvo::testing
