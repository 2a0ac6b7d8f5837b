// Where nothing shows the menu-bar item (no tray host on the desktop), the
// window is never hidden where no one could find it again: a close to the
// menu bar and a start minimised put it in the task bar instead, and a tray
// host that goes away brings a hidden window back there.
#include <gtest/gtest.h>

#include "App/Desktop/DesktopPreferences.h"
#include "App/Desktop/tests/DesktopShellFixture.h"

namespace halvo::testing {
namespace {

class NoTrayHostTest : public DesktopShellTest {
protected:
    void closeToTray(Window& window) {
        EXPECT_FALSE(shell_->windowShouldClose(window));
        vpn_->finishDisconnect(succeeded());
        EXPECT_FALSE(core_.closingWindow());
    }
};

// Where the window goes, with and without a tray host: the cases differ
// only in whether the bar is shown and in how the window is put away.
TEST_F(NoTrayHostTest, TheWindowGoesToTheTrayOnlyWhileATrayShowsIt) {
    struct Case {
        const char* label;
        bool trayShown;
        bool startMinimized;  // else: shown, then closed to the tray
        bool hidden;          // ordered out; else miniaturised in the task bar
    };
    const Case cases[] = {
        {"close with a tray", true, false, true},
        {"close without a tray", false, false, false},
        {"start minimised with a tray", true, true, true},
        {"start minimised without a tray", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        makeShell();
        statusBar_.setShownToPerson(c.trayShown);
        ASSERT_FALSE(defaults_->set(DesktopPreferences::kKey, {{"startMinimized", c.startMinimized}}));
        shownObjects_.clear();
        auto window = installWindow();
        if (!c.startMinimized) {
            EXPECT_TRUE(window->isVisible());
            closeToTray(*window);
            EXPECT_TRUE(core_.vpnStartsBlocked());
        } else {
            EXPECT_TRUE(shownObjects_.empty());  // never announced as shown
            EXPECT_FALSE(core_.vpnStartsBlocked());
        }
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(window->isOrderedIn(), !c.hidden);
        EXPECT_EQ(window->isMiniaturized(), !c.hidden);

        // The way back: the tray's Open, or the task bar.
        if (c.hidden) {
            EXPECT_TRUE(shell_->statusItem()->chooseMenuItem("home"));
        } else {
            window->deminiaturize();  // as the window manager reports a restore
            window->makeKeyAndOrderFront();
        }
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(core_.vpnStartsBlocked()) << "VPN starts are allowed once the window is back";
    }
}

TEST_F(NoTrayHostTest, ATrayThatGoesAwayBringsTheHiddenWindowToTheTaskBarAndOneThatComesBackIsUsed) {
    auto window = installWindow();
    closeToTray(*window);
    ASSERT_FALSE(window->isOrderedIn());

    statusBar_.setShownToPerson(false);
    EXPECT_TRUE(window->isMiniaturized());
    EXPECT_TRUE(core_.vpnStartsBlocked());  // still closed: the person has not looked yet

    // A tray host appears again: the next close hides again.
    statusBar_.setShownToPerson(true);
    core_.showWindow();
    closeToTray(*window);
    EXPECT_FALSE(window->isOrderedIn());

    // A close under way or a quit keeps the window where it is.
    core_.setQuitting(true);
    statusBar_.setShownToPerson(false);
    EXPECT_FALSE(window->isOrderedIn());
}

}  // namespace
}  // namespace halvo::testing
