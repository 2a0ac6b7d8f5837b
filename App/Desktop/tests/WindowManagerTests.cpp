// The application's window under a real window manager (openbox on an Xvfb
// display of this process's own), driven with xdotool as a person would: a
// minimise sticks, is the model's miniaturise (the atlas stops reading), and
// every way of showing the window restores and raises it; without a tray
// host a close to the tray leaves the window in the task bar.
#include <gtest/gtest.h>

#include "App/Desktop/AppDelegate.h"
#include "App/Desktop/HalvoDesktopBridge.h"
#include "App/Desktop/HalvoVPNApp.h"
#include "App/Desktop/tests/DesktopShellFixture.h"
#include "App/Desktop/tests/WindowManagerSession.h"
#include "Platform/AppKit/GtkWindowSurface.h"
#include "Platform/AppKit/tests/GtkDisplayTesting.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/StatusNotifier/StatusNotifierHostWatch.h"
#include "Platform/StatusNotifier/tests/SessionBusTesting.h"

#if defined(__SANITIZE_ADDRESS__)
// GTK's libraries are built without frame pointers: full unwinding lets
// leak reports reach the frames cmake/lsan-suppressions.txt names.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

namespace halvo {
namespace {

using testing::pumpFor;
using testing::pumpUntil;
using testing::xViewable;

constexpr long kNormalState = 1;
constexpr long kIconicState = 3;

class WindowManagerTest : public testing::DesktopShellTest {
protected:
    void SetUp() override {
        if (auto why = testing::WindowManagerSession::ensure()) GTEST_SKIP() << *why;
        xdotool_ = testing::WindowManagerSession::xdotool();
        if (!xdotool_) GTEST_SKIP() << "needs xdotool (Debian package xdotool; scripts/setup.sh)";
        if (auto why = testing::xDisplayUnavailable()) GTEST_SKIP() << *why;
        std::filesystem::create_directories(dir_ / "bundle" / "Resources");
        bundle_.emplace(dir_ / "bundle");
    }
    void TearDown() override {
        app_.reset();
        delegate_.reset();
        if (!testing::xDisplayUnavailable()) pumpFor(std::chrono::milliseconds(20));
    }

    void launch() {
        AppDelegate::Environment delegateEnvironment;
        delegateEnvironment.bundle = &*bundle_;
        delegateEnvironment.shell = shell_.get();
        delegateEnvironment.icon = [] { return std::shared_ptr<Image>(); };
        delegateEnvironment.loop = &loop_;
        delegateEnvironment.registerModules = [](ScriptHost& host) { host.registerModule<HalvoDesktopBridge>(); };
        delegate_ = std::make_shared<AppDelegate>(std::move(delegateEnvironment));

        HalvoVPNApp::Environment environment;
        environment.application = &application_;
        environment.shell = shell_.get();
        environment.loop = &loop_;
        environment.icon = [] { return std::shared_ptr<Image>(); };
        environment.makeSurface = [](std::shared_ptr<Window> window) -> std::unique_ptr<WindowSurface> {
            return GtkWindowSurface::make(std::move(window), {});
        };
        app_ = std::make_unique<HalvoVPNApp>(delegate_, std::move(environment));
        app_->launch();
        ASSERT_TRUE(dynamic_cast<GtkWindowSurface*>(app_->surface()));
        loop_.runUntilIdle();  // the desktop host adopts the window
    }

    [[nodiscard]] GtkWindowSurface& surface() const { return *dynamic_cast<GtkWindowSurface*>(app_->surface()); }
    [[nodiscard]] unsigned long xid() const { return surface().xid(); }
    [[nodiscard]] long wmState() const { return testing::wmState(testing::xDisplay(), xid()); }

    // Shown, managed and not iconic.
    bool shownNormally() {
        return pumpUntil([&] { return xViewable(xid()) && wmState() == kNormalState; });
    }

    int xdotool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), *xdotool_);
        return testing::runTool(std::move(arguments));
    }

    void minimiseAsAPersonWould() {
        ASSERT_EQ(xdotool({"windowminimize", std::to_string(xid())}), 0);
        ASSERT_TRUE(pumpUntil([&] { return wmState() == kIconicState && app_->window()->isMiniaturized(); }))
            << "WM_STATE " << wmState();
    }

    std::optional<std::string> xdotool_;
    std::optional<Bundle> bundle_;
    std::shared_ptr<AppDelegate> delegate_;
    std::unique_ptr<HalvoVPNApp> app_;
};

TEST_F(WindowManagerTest, AMinimiseByTheWindowManagerSticksAndStopsTheAtlas) {
    launch();
    ASSERT_TRUE(shownNormally());
    ASSERT_EQ(vpn_->trafficRequests.size(), 0u);
    minimiseAsAPersonWould();

    // Still in the task bar a while later: nothing took it as a request to show.
    pumpFor(std::chrono::milliseconds(600));
    EXPECT_EQ(wmState(), kIconicState);
    EXPECT_FALSE(xViewable(xid()));
    EXPECT_TRUE(app_->window()->isMiniaturized());
    EXPECT_TRUE(app_->window()->isOrderedIn());
    EXPECT_FALSE(app_->window()->isKeyWindow());

    // The atlas refuses reads the person cannot see.
    const auto answer = invokeLater("readAtlasTraffic", R"({"source":"vpn"})");
    loop_.runUntilIdle();
    expectText(*answer, "null");
    EXPECT_EQ(vpn_->trafficRequests.size(), 0u);

    // Restored from the task bar: the model follows.
    ASSERT_EQ(xdotool({"windowactivate", std::to_string(xid())}), 0);
    EXPECT_TRUE(pumpUntil([&] { return !app_->window()->isMiniaturized() && wmState() == kNormalState; }));
    EXPECT_TRUE(app_->window()->isVisible());
}

// Every way the application shows its window brings a minimised one back.
TEST_F(WindowManagerTest, ShowingTheWindowRestoresAMinimisedOne) {
    struct Case {
        const char* label;
        std::function<void()> show;
    };
    const std::vector<Case> cases = {
        {"the tray menu's Open HalvoVPN",
         [this] { EXPECT_TRUE(shell_->statusItem()->chooseMenuItem("home")); }},
        {"a reopen (a second launch)", [this] { application_.reopen(); }},
        {"the script's showWindow", [this] { expectText(invoke("showWindow", "{}"), "null"); }},
    };
    launch();
    ASSERT_TRUE(shownNormally());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        minimiseAsAPersonWould();
        c.show();
        EXPECT_TRUE(shownNormally()) << "WM_STATE " << wmState();
        EXPECT_FALSE(app_->window()->isMiniaturized());
        EXPECT_TRUE(app_->window()->isKeyWindow());
    }
}

TEST_F(WindowManagerTest, WithoutATrayHostACloseLeavesTheWindowInTheTaskBarAndWithOneItHides) {
    testing::PrivateSessionBus bus;
    if (auto why = bus.start()) GTEST_SKIP() << *why;
    StatusNotifierHostWatch::Options options;
    options.busAddress = bus.address();
    options.changed = [this](bool present) { statusBar_.setShownToPerson(present); };
    auto hostWatch = StatusNotifierHostWatch::start(std::move(options));
    launch();
    ASSERT_TRUE(shownNormally());
    ASSERT_TRUE(pumpUntil([&] { return hostWatch->hostPresent() == false; }));
    EXPECT_FALSE(statusBar_.isShownToPerson());

    // No StatusNotifierWatcher at all: the close leaves an iconic window.
    testing::sendWindowManagerClose(xid());
    ASSERT_TRUE(pumpUntil([&] { return vpn_->disconnects.size() == 1; }));
    vpn_->finishDisconnect(testing::succeeded());
    EXPECT_TRUE(pumpUntil([&] { return wmState() == kIconicState; })) << "WM_STATE " << wmState();
    EXPECT_TRUE(app_->window()->isMiniaturized());
    EXPECT_TRUE(core_.vpnStartsBlocked());

    // Back from the task bar, with VPN starts allowed again.
    ASSERT_EQ(xdotool({"windowactivate", std::to_string(xid())}), 0);
    EXPECT_TRUE(shownNormally());
    EXPECT_TRUE(pumpUntil([&] { return !app_->window()->isMiniaturized(); }));
    EXPECT_FALSE(core_.vpnStartsBlocked());

    // A panel with a tray host appears: a close hides the window to it.
    testing::TestStatusNotifierWatcher watcher;
    ASSERT_EQ(watcher.start(bus.address()), std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return statusBar_.isShownToPerson(); }));
    testing::sendWindowManagerClose(xid());
    ASSERT_TRUE(pumpUntil([&] { return vpn_->disconnects.size() == 1; }));
    vpn_->finishDisconnect(testing::succeeded());
    EXPECT_TRUE(pumpUntil([&] { return !xViewable(xid()) && wmState() != kIconicState; }));
    EXPECT_FALSE(app_->window()->isOrderedIn());
    watcher.stop();
    hostWatch.reset();
    pumpFor(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace halvo
