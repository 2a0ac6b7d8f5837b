// The application's window under a real window manager (openbox on an Xvfb
// display of this process's own), driven with xdotool as a person would: a
// minimise sticks, is the model's miniaturise (the atlas stops reading), and
// every way of showing the window restores and raises it; without a tray
// host a close to the tray leaves the window in the task bar; the window's
// menu and shortcuts run the application's commands.
#include <gtest/gtest.h>

#include "App/Desktop/AppDelegate.h"
#include "App/Desktop/HalvoDesktopBridge.h"
#include "App/Desktop/HalvoVPNApp.h"
#include "App/Desktop/tests/DesktopShellFixture.h"
#include "App/Desktop/tests/WindowManagerSession.h"
#include "Platform/AppKit/GtkAboutPanel.h"
#include "Platform/AppKit/GtkPixbuf.h"
#include "Platform/AppKit/GtkWindowMenu.h"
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
        delegate_ = makeAppDelegate(*bundle_, [](ScriptHost& host) { host.registerModule<HalvoDesktopBridge>(); });
        app_ = makeApp(delegate_, [](std::shared_ptr<Window> window) -> std::unique_ptr<WindowSurface> {
            return GtkWindowSurface::make(std::move(window), {});
        });
        app_->launch();
        ASSERT_TRUE(dynamic_cast<GtkWindowSurface*>(app_->surface()));
        if (beforeInstall_) beforeInstall_();  // as the application puts its menus on the window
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
    std::function<void()> beforeInstall_;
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

// The labels of a GTK menu's items ("-" for a separator).
std::vector<std::string> menuLabels(GtkWidget* menu) {
    std::vector<std::string> labels;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child; child = child->next) {
        GtkWidget* item = GTK_WIDGET(child->data);
        labels.emplace_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
    }
    g_list_free(children);
    return labels;
}

GtkWidget* menuItemLabelled(GtkWidget* menu, const std::string& label) {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child; child = child->next) {
        GtkWidget* item = GTK_WIDGET(child->data);
        if (!GTK_IS_SEPARATOR_MENU_ITEM(item) && gtk_menu_item_get_label(GTK_MENU_ITEM(item)) == label) found = item;
    }
    g_list_free(children);
    return found;
}

class WindowMenuTest : public WindowManagerTest {
protected:
    void TearDown() override {
        about_.reset();
        menu_.reset();
        WindowManagerTest::TearDown();
    }

    void launchWithMenu() {
        application_.setApplicationIconImage(Image::withBitmap(iconBitmap(), Size{32, 32}));
        about_ = std::make_unique<GtkAboutPanel>(application_);
        beforeInstall_ = [this] { menu_ = std::make_unique<GtkWindowMenu>(surface(), application_); };
        launch();
        ASSERT_TRUE(shownNormally());
        ASSERT_TRUE(pumpUntil([&] { return app_->window()->isKeyWindow(); }));
    }

    static Bitmap iconBitmap() {
        Bitmap bitmap(32, 32);
        for (int y = 4; y < 28; ++y)
            for (int x = 4; x < 28; ++x) bitmap.setPixel(x, y, {61, 219, 184, 255});
        return bitmap;
    }

    void press(const std::string& keys) {
        ASSERT_EQ(xdotool({"windowactivate", "--sync", std::to_string(xid())}), 0);
        pumpFor(std::chrono::milliseconds(100));
        ASSERT_EQ(xdotool({"key", "--clearmodifiers", keys}), 0);
    }

    std::unique_ptr<GtkWindowMenu> menu_;
    std::unique_ptr<GtkAboutPanel> about_;
};

TEST_F(WindowMenuTest, TheHeaderBarMenuHoldsTheApplicationMenuAndAboutOpensTheDialog) {
    launchWithMenu();
    ASSERT_TRUE(menu_->headerBar());
    EXPECT_EQ(gtk_window_get_titlebar(GTK_WINDOW(surface().gtkWindow())), menu_->headerBar());
    EXPECT_EQ(menuLabels(menu_->menu()),
              (std::vector<std::string>{"About HalvoVPN", "Show HalvoVPN", "-", "Quit HalvoVPN"}));
    // The content keeps its size below the header bar.
    EXPECT_TRUE(pumpUntil([&] { return app_->window()->contentSize() == Size{420, 740}; }))
        << app_->window()->contentSize().width << " x " << app_->window()->contentSize().height;
    auto picture = surface().capture();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->representations().front().bitmap.width(), 420);
    EXPECT_EQ(picture->representations().front().bitmap.height(), 740);

    // The window and every dialog carry the application icon.
    GList* icons = gtk_window_get_icon_list(GTK_WINDOW(surface().gtkWindow()));
    EXPECT_EQ(std::size_t{g_list_length(icons)}, std::size(kWindowIconSides));
    g_list_free(icons);

    gtk_menu_item_activate(GTK_MENU_ITEM(menuItemLabelled(menu_->menu(), "About HalvoVPN")));
    ASSERT_TRUE(application_.aboutPanel());
    ASSERT_TRUE(about_->dialog());
    GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about_->dialog());
    EXPECT_EQ(std::string(gtk_about_dialog_get_program_name(dialog)), application_.aboutPanel()->applicationName);
    EXPECT_TRUE(gtk_about_dialog_get_logo(dialog));
    const std::string credits = gtk_label_get_label(GTK_LABEL(about_->creditsLabel()));
    EXPECT_NE(credits.find(std::string("<a href=\"") + HalvoVPNApp::kDataSetLink + "\">"), std::string::npos) << credits;
    EXPECT_NE(credits.find(std::string("<a href=\"") + HalvoVPNApp::kMapDataLink + "\">"), std::string::npos) << credits;
    EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(about_->creditsLabel()))), HalvoVPNApp::aboutCredits().string());
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(about_->dialog()); }));

    // Closing the dialog closes the panel.
    gtk_dialog_response(GTK_DIALOG(about_->dialog()), GTK_RESPONSE_DELETE_EVENT);
    EXPECT_FALSE(application_.aboutPanel());
    EXPECT_FALSE(about_->dialog());
}

// The shortcuts, in the order a person might use them; the quit ends it.
TEST_F(WindowMenuTest, ShortcutsShowCloseAndQuitThroughTheirFlows) {
    struct Case {
        const char* keys;
        std::function<bool()> started;   // the flow began
        std::function<void()> finish;    // its disconnect answers
        std::function<bool()> finished;  // and it ended as it should
    };
    launchWithMenu();
    const Case cases[] = {
        {"ctrl+0", [&] { return !shownObjects_.empty(); }, [] {}, [&] { return app_->window()->isVisible(); }},
        {"ctrl+w", [&] { return vpn_->disconnects.size() == 1 && core_.closingWindow(); },
         // A refused disconnect keeps the window open.
         [&] { vpn_->finishDisconnect(testing::outcome("disconnect_timeout")); },
         [&] { return !core_.closingWindow() && xViewable(xid()); }},
        {"ctrl+q",
         [&] { return vpn_->disconnects.size() == 1 && core_.quitting() && application_.isTerminationPending(); },
         [&] { vpn_->finishDisconnect(testing::succeeded()); }, [&] { return application_.isTerminated(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        shownObjects_.clear();
        press(c.keys);
        ASSERT_TRUE(pumpUntil(c.started));
        c.finish();
        EXPECT_TRUE(pumpUntil(c.finished));
    }
}

}  // namespace
}  // namespace halvo
