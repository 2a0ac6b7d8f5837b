// The application's window on a real X display (Xvfb in the test run): the
// scene opens it with the start-up cover drawn over the script's container,
// the desktop host adopts it with its size and limits, the cover shows its
// failure text after 30 s and lifts, a start minimised keeps it off the
// screen, and the window manager's close button runs the close flow. The
// application's clock is virtual; GLib is stepped by the test.
#include <gtest/gtest.h>

#include "App/Desktop/AppDelegate.h"
#include "App/Desktop/DesktopPreferences.h"
#include "App/Desktop/HalvoDesktopBridge.h"
#include "App/Desktop/HalvoVPNApp.h"
#include "App/Desktop/tests/DesktopShellFixture.h"
#include "Platform/AppKit/GtkWindowSurface.h"
#include "Platform/AppKit/tests/GtkDisplayTesting.h"
#include "Platform/Foundation/Bundle.h"

#if defined(__SANITIZE_ADDRESS__)
// GTK's libraries are built without frame pointers: full unwinding lets
// leak reports reach the frames cmake/lsan-suppressions.txt names.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

namespace halvo {
namespace {

using testing::colorShare;
using testing::pumpUntil;
using testing::xViewable;

const Color kOnScreenCoverColor = Color::rgb255(7, 20, 21);
const Color kWindowColor = Color::rgb255(13, 23, 28);
const Color kWhite{1, 1, 1, 1};

class OnScreenWindowTest : public testing::DesktopShellTest {
protected:
    void SetUp() override {
        if (auto why = testing::xDisplayUnavailable()) GTEST_SKIP() << *why;
        std::filesystem::create_directories(dir_ / "bundle" / "Resources");
        bundle_.emplace(dir_ / "bundle");
    }
    void TearDown() override {
        app_.reset();
        delegate_.reset();
        if (!testing::xDisplayUnavailable()) testing::pumpFor(std::chrono::milliseconds(20));
    }

    void launch() {
        delegate_ = makeAppDelegate(*bundle_, [](ScriptHost& host) { host.registerModule<HalvoDesktopBridge>(); });
        app_ = makeApp(delegate_, [](std::shared_ptr<Window> window) -> std::unique_ptr<WindowSurface> {
            return GtkWindowSurface::make(std::move(window), {});
        });
        app_->launch();
        ASSERT_TRUE(dynamic_cast<GtkWindowSurface*>(app_->surface()));
        loop_.runUntilIdle();  // the desktop host adopts the window
    }

    [[nodiscard]] GtkWindowSurface& surface() const { return *dynamic_cast<GtkWindowSurface*>(app_->surface()); }
    [[nodiscard]] unsigned long xid() const { return surface().xid(); }

    bool onScreen() {
        return pumpUntil([&] { return xViewable(xid()) && testing::xAttributes(xid()).width == 420; });
    }
    // Waits until a picture of the window passes `test`.
    bool pictureShows(const std::function<bool(const Image&)>& test) {
        return pumpUntil([&] {
            auto picture = surface().capture();
            return picture && test(*picture);
        });
    }

    std::optional<Bundle> bundle_;
    std::shared_ptr<AppDelegate> delegate_;
    std::unique_ptr<HalvoVPNApp> app_;
};

TEST_F(OnScreenWindowTest, TheWindowOpensCoveredShowsTheFailureTextAfter30SecondsAndLifts) {
    launch();
    ASSERT_TRUE(onScreen());
    const XWindowAttributes shown = testing::xAttributes(xid());
    EXPECT_EQ(shown.width, 420);
    EXPECT_EQ(shown.height, 740);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(testing::xDisplay(), xid(), &hints, &supplied));
    EXPECT_EQ((Size{double(hints.min_width), double(hints.min_height)}), (Size{390, 680}));
    EXPECT_EQ((Size{double(hints.max_width), double(hints.max_height)}), (Size{460, 900}));

    // Covered: nothing but the cover's colour, no text yet.
    EXPECT_TRUE(pictureShows([](const Image& p) { return colorShare(p, kOnScreenCoverColor) > 0.999; }));

    loop_.advance(std::chrono::seconds(30));
    ASSERT_EQ(app_->cover()->state(), StartupCover::State::failed);
    EXPECT_TRUE(pictureShows([](const Image& p) {
        return colorShare(p, kWhite, 10) > 0.0005 && colorShare(p, kOnScreenCoverColor) > 0.9;
    }));

    // The script drew and the atlas settled: the window's own content shows.
    app_->rootView()->childViewDidMount();
    loop_.runUntilIdle();
    NotificationCenter::defaultCenter().post(StartupCover::kAtlasDidSettleNotification, this);
    EXPECT_FALSE(surface().cover());
    EXPECT_TRUE(pictureShows([](const Image& p) { return colorShare(p, kWindowColor) > 0.999; }));
}

TEST_F(OnScreenWindowTest, AStartMinimisedKeepsTheWindowOffTheScreenUntilItIsShown) {
    ASSERT_FALSE(defaults_->set(DesktopPreferences::kKey, {{"startMinimized", true}}));
    launch();
    testing::pumpFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(surface().isOnScreen());
    EXPECT_FALSE(xViewable(xid()));
    core_.showWindow();
    EXPECT_TRUE(onScreen());
}

TEST_F(OnScreenWindowTest, TheWindowManagersCloseButtonRunsTheCloseFlow) {
    launch();
    ASSERT_TRUE(onScreen());
    const unsigned long window = xid();

    // A failed disconnect keeps the window.
    testing::sendWindowManagerClose(window);
    ASSERT_TRUE(pumpUntil([&] { return vpn_->disconnects.size() == 1; }));
    EXPECT_TRUE(core_.closingWindow());
    EXPECT_TRUE(core_.vpnStartsBlocked());
    // A second click while the first waits does nothing.
    testing::sendWindowManagerClose(window);
    testing::pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(vpn_->disconnects.size(), 1u);
    vpn_->finishDisconnect(testing::outcome("disconnect_timeout"));
    EXPECT_FALSE(core_.closingWindow());
    EXPECT_FALSE(core_.vpnStartsBlocked());
    testing::pumpFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(xViewable(window));

    // Disconnected first, then hidden.
    testing::sendWindowManagerClose(window);
    ASSERT_TRUE(pumpUntil([&] { return vpn_->disconnects.size() == 1; }));
    EXPECT_TRUE(xViewable(window));
    vpn_->finishDisconnect(testing::succeeded());
    EXPECT_TRUE(pumpUntil([&] { return !xViewable(window); }));
    EXPECT_TRUE(core_.vpnStartsBlocked());
    EXPECT_FALSE(app_->window()->isOrderedIn());

    // Shown again from the menu bar, the same window.
    core_.showWindow();
    EXPECT_TRUE(pumpUntil([&] { return xViewable(window); }));
}

TEST_F(OnScreenWindowTest, WithCloseToTrayOffTheCloseButtonQuits) {
    ASSERT_FALSE(defaults_->set(DesktopPreferences::kKey, {{"closeToTray", false}}));
    launch();
    ASSERT_TRUE(onScreen());
    testing::sendWindowManagerClose(xid());
    ASSERT_TRUE(pumpUntil([&] { return vpn_->disconnects.size() == 1; }));
    EXPECT_TRUE(core_.quitting());
    EXPECT_TRUE(application_.isTerminationPending());
    vpn_->finishDisconnect(testing::succeeded());
    EXPECT_TRUE(application_.isTerminated());
}

}  // namespace
}  // namespace halvo
