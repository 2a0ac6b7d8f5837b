// The application as a person starts it, on a real X display (Xvfb in the
// test run) with a window manager when one is there: the development
// interface bundle runs in the window's root view, the cover lifts once it
// drew and the atlas settled, the atlas lies at its element's rectangle and
// follows a resize; a profile added through the interface's file chooser
// is connected with by a click sent through the X server (the VPN module is a
// fake here), its failure is shown in words, the tray's commands open their
// screens, and after a restart the same profile is offered again.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>

#include "App/AtlasExplorer/AtlasWindowPlacement.h"
#include "App/AtlasExplorer/HalvoConnectionAtlasManager.h"
#include "App/AtlasExplorer/HalvoConnectionAtlasView.h"
#include "App/Desktop/AppDelegate.h"
#include "App/Desktop/HalvoDesktopBridge.h"
#include "App/Desktop/HalvoVPNApp.h"
#include "App/Desktop/ScriptInterface.h"
#include "App/Desktop/tests/DesktopShellFixture.h"
#include "Platform/AppKit/GtkOverlayPlacement.h"
#include "Platform/AppKit/GtkWindowSurface.h"
#include "Platform/AppKit/tests/GtkDisplayTesting.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/WebKit/GLibMainContextDriver.h"
#include "Platform/WebKit/GtkFileChooser.h"
#include "Platform/WebKit/WebKitGtkWebView.h"

// Last: Xlib defines names such as None.
#include <X11/extensions/XTest.h>

namespace halvo {
namespace {

const Color kCoverColor = Color::rgb255(7, 20, 21);

// "HalvoVpnMacNative" as the interface sees it, without a tunnel.
class FakeVpnModule final : public EventEmitter {
public:
    static std::string_view moduleName() { return "HalvoVpnMacNative"; }
    static inline std::vector<ScriptValue> connects;

    FakeVpnModule() {
        using T = ScriptArgumentType;
        const ScriptValue status = {{"revision", 0}, {"state", "disconnected"}, {"serverId", nullptr}, {"failureCode", nullptr}};
        exportMethod("recordDiagnosticEvent", {T::string, T::int64}, [](const ScriptArgumentList&) {});
        exportPromiseMethod("getPermissions", {}, [](const ScriptArgumentList&, ScriptPromise p) { p.resolve("granted"); });
        exportPromiseMethod("requestPermissions", {}, [](const ScriptArgumentList&, ScriptPromise p) { p.resolve("granted"); });
        exportPromiseMethod("getStatus", {}, [status](const ScriptArgumentList&, ScriptPromise p) { p.resolve(status); });
        exportPromiseMethod("connect", {T::string, T::string}, [status](const ScriptArgumentList& a, ScriptPromise p) {
            connects.push_back(ScriptValue(a));
            p.resolve({{"status", status}, {"errorCode", "connect_failed"}});
        });
        exportPromiseMethod("disconnect", {}, [status](const ScriptArgumentList&, ScriptPromise p) {
            p.resolve({{"status", status}, {"errorCode", nullptr}});
        });
    }
    std::vector<std::string> supportedEvents() const override { return {"halvoVpnStatusChanged"}; }
};

bool nearly(double a, double b) { return std::abs(a - b) <= 3; }

class InterfaceScriptTest : public testing::DesktopShellTest {
protected:
    InterfaceScriptTest() : DesktopShellTest(MainLoop::Mode::real) {}

    void SetUp() override {
        if (auto why = testing::xDisplayUnavailable()) GTEST_SKIP() << *why;
        std::filesystem::create_directories(dir_ / "bundle" / "Resources");
        std::filesystem::copy_file(HALVO_UI_MAIN_BUNDLE, dir_ / "bundle" / "Resources" / "main.jsbundle");
        std::filesystem::copy_file(HALVO_ATLAS_PAGE, dir_ / "bundle" / "Resources" / "ConnectionAtlas.html");
        bundle_.emplace(dir_ / "bundle");
        FakeVpnModule::connects.clear();
        // The page's desktop calls reach this test's shell, not the user's.
        DesktopShell::setSharedForTesting(shell_);
        driver_ = GLibMainContextDriver::forLoop(loop_);
        ASSERT_TRUE(driver_);
        setSystemWebViewPresentation(WebViewPresentation::offscreen);
    }
    void TearDown() override {
        FileChooserSheet::setShownHookForTesting(nullptr);
        quit();
        placement_.reset();
        DesktopShell::setSharedForTesting(nullptr);
        // Atlas samples the page asked for and nobody ran hold the shell.
        probes_->jobs.clear();
    }
    // The application goes away as at a quit; its web storage stays.
    void quit() {
        interface_.reset();
        app_.reset();
        delegate_.reset();
        loop_.runUntil([] { return false; }, std::chrono::milliseconds(50));
    }

    void launch() {
        Bundle* bundle = &*bundle_;
        delegate_ = makeAppDelegate(*bundle_, [bundle](ScriptHost& host) {
            host.registerModule<HalvoDesktopBridge>();
            host.registerModule<FakeVpnModule>();
            host.registerViewManager("HalvoConnectionAtlas", [bundle] {
                HalvoConnectionAtlasView::Environment atlas;
                atlas.bundle = bundle;
                return std::make_shared<HalvoConnectionAtlasManager>(atlas);
            });
        });
        auto driver = driver_;
        app_ = makeApp(delegate_, [driver](std::shared_ptr<Window> window) -> std::unique_ptr<WindowSurface> {
            return GtkWindowSurface::make(std::move(window), {[driver] { driver->kick(); }, driver});
        });
        app_->launch();
        ASSERT_TRUE(dynamic_cast<GtkWindowSurface*>(app_->surface()));

        ScriptInterface::Environment script;
        script.host = &delegate_->factory();
        script.root = app_->rootView();
        script.window = app_->window();
        script.surface = app_->surface();
        script.cover = app_->cover();
        script.placement = &*placement_;
        script.bundle = delegate_->reactDelegate().bundleURL();
        script.websiteData = dir_ / "web";
        script.report = [this](const std::string& line) { reports_.push_back(line); };
        script.loop = &loop_;
        interface_ = ScriptInterface::start(std::move(script));
        ASSERT_TRUE(interface_);
    }

    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return loop_.runUntil(done, limit);
    }
    GtkWindowSurface& surface() const { return *dynamic_cast<GtkWindowSurface*>(app_->surface()); }

    // The page's rectangle of the first element matching `selector`.
    std::optional<Rect> pageRect(const std::string& selector) {
        std::optional<std::optional<std::string>> answer;
        interface_->engine()->evaluateForTesting(
            "(() => { const e = document.querySelector('" + selector +
                "'); if (!e) return null; const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })()",
            [&](std::optional<std::string> a) { answer = std::move(a); });
        if (!waitFor([&] { return answer.has_value(); }, std::chrono::seconds(5)) || !*answer) return std::nullopt;
        const auto value = ScriptValue::parse(**answer, nullptr, false);
        if (!value.is_array() || value.size() != 4) return std::nullopt;
        return Rect{value[0].get<double>(), value[1].get<double>(), value[2].get<double>(), value[3].get<double>()};
    }
    // The text a person reads in the first element matching `selector`, or
    // none when there is none.
    // `rendered` false: the text whether or not the window shows it.
    std::optional<std::string> pageText(const std::string& selector, bool rendered = true) {
        std::optional<std::optional<std::string>> answer;
        interface_->engine()->evaluateForTesting(
            "(() => { const e = document.querySelector('" + selector + "'); return e ? e." +
                (rendered ? "innerText" : "textContent") + " : null; })()",
            [&](std::optional<std::string> a) { answer = std::move(a); });
        if (!waitFor([&] { return answer.has_value(); }, std::chrono::seconds(5)) || !*answer) return std::nullopt;
        const auto value = ScriptValue::parse(**answer, nullptr, false);
        if (!value.is_string()) return std::nullopt;
        return value.get<std::string>();
    }
    bool showsText(const std::string& selector, const std::string& part, bool rendered = true) {
        return waitFor([&] {
            auto text = pageText(selector, rendered);
            return text && text->find(part) != std::string::npos;
        });
    }
    // A person's click in the middle of the element, through the X server.
    bool click(const std::string& selector) {
        if (!waitFor([&] { return pageRect(selector).has_value(); })) return false;
        auto rect = pageRect(selector);
        if (!rect) return false;
        Display* display = testing::xDisplay();
        int rootX = 0, rootY = 0;
        gdk_window_get_origin(gtk_widget_get_window(interface_->engine()->widget()), &rootX, &rootY);
        XTestFakeMotionEvent(display, -1, rootX + int(rect->x + rect->width / 2), rootY + int(rect->y + rect->height / 2),
                             CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, 20);
        XFlush(display);
        return true;
    }

    // Where the atlas's page lies in the window's container.
    std::optional<Rect> atlasAllocation() {
        GList* children = gtk_container_get_children(GTK_CONTAINER(surface().scriptContainer()));
        std::optional<Rect> found;
        for (GList* c = children; c; c = c->next) {
            auto* widget = static_cast<GtkWidget*>(c->data);
            if (widget == interface_->engine()->widget() || !gtk_widget_get_visible(widget)) continue;
            // GTK wraps overlay children in windows of their own: ask where
            // the child lies in the container.
            int x = 0, y = 0;
            gtk_widget_translate_coordinates(widget, surface().scriptContainer(), 0, 0, &x, &y);
            found = Rect{double(x), double(y), double(gtk_widget_get_allocated_width(widget)),
                         double(gtk_widget_get_allocated_height(widget))};
        }
        g_list_free(children);
        return found;
    }

    std::shared_ptr<GLibMainContextDriver> driver_;
    std::optional<Bundle> bundle_;
    std::shared_ptr<AppDelegate> delegate_;
    std::unique_ptr<HalvoVPNApp> app_;
    std::optional<AtlasWindowPlacement> placement_{std::in_place};
    std::shared_ptr<ScriptInterface> interface_;
    std::vector<std::string> reports_;
};

TEST_F(InterfaceScriptTest, TheDevelopmentInterfaceComesUpWithTheAtlasInsideAndTakesClicks) {
    launch();
    ASSERT_TRUE(waitFor([&] { return surface().isOnScreen(); }));
    auto covered = surface().capture();
    ASSERT_TRUE(covered);
    ASSERT_TRUE(waitFor([&] { return !app_->cover()->isCovering(); })) << ::testing::PrintToString(reports_);
    EXPECT_FALSE(app_->cover()->startupFailed());

    // What shows is the interface, not the cover's plain colour.
    ASSERT_TRUE(waitFor([&] {
        auto picture = surface().capture();
        return picture && testing::colorShare(*picture, kCoverColor) < 0.9;
    })) << "the window still looks like the cover";

    // The atlas lies where the page laid out its element, and follows a resize.
    const std::string atlasElement = "[data-halvo-native-view]";
    auto element = pageRect(atlasElement);
    ASSERT_TRUE(element);
    ASSERT_TRUE(waitFor([&] {
        auto placed = atlasAllocation();
        return placed && nearly(placed->x, element->x) && nearly(placed->y, element->y) &&
               nearly(placed->width, element->width) && nearly(placed->height, element->height);
    })) << "element " << element->x << "," << element->y << " " << element->width << "x" << element->height << " placed "
        << (atlasAllocation() ? std::to_string(atlasAllocation()->x) + "," + std::to_string(atlasAllocation()->y) + " " +
                                    std::to_string(atlasAllocation()->width) + "x" + std::to_string(atlasAllocation()->height)
                              : std::string("nowhere"));
    gtk_window_resize(GTK_WINDOW(surface().gtkWindow()), 450, 860);
    ASSERT_TRUE(waitFor([&] {
        auto now = pageRect(atlasElement);
        auto placed = atlasAllocation();
        return now && placed && now->height > element->height + 50 && nearly(placed->height, now->height) &&
               nearly(placed->y, now->y) && nearly(placed->width, now->width);
    })) << "the atlas did not follow the window";

    // The tray speaks of the connection as the page sees it.
    ASSERT_TRUE(waitFor([&] { return shell_->tray().value("state", "") == "disconnected"; })) << shell_->tray().dump();
    EXPECT_EQ(shell_->tray().value("health", ""), "none");
    EXPECT_EQ(shell_->tray().value("action", ""), "Connect");
    EXPECT_EQ(shell_->tray().value("canConnect", true), false) << "no server yet";

    // A profile added through the file chooser; the click after it closes
    // is not lost.
    const std::string profileText = "client\nremote 198.51.100.1 1194\n";
    std::ofstream(dir_ / "test-server.ovpn") << profileText;
    std::shared_ptr<FileChooserSheet> chooser;
    FileChooserSheet::setShownHookForTesting([&](FileChooserSheet& sheet) { chooser = sheet.shared_from_this(); });
    ASSERT_TRUE(click("[data-testid=tab-servers]"));
    ASSERT_TRUE(click("[data-testid=add-profile]"));
    ASSERT_TRUE(waitFor([&] { return chooser != nullptr; })) << "no chooser opened";
    ASSERT_TRUE(chooser->dialog());
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser->dialog())));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser->dialog())), GTK_WINDOW(surface().gtkWindow()));
    ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser->dialog()), (dir_ / "test-server.ovpn").c_str()));
    // GTK's chooser loads the folder before the file is selected.
    ASSERT_TRUE(waitFor([&] {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser->dialog()));
        const bool chosen = name && dir_ / "test-server.ovpn" == name;
        g_free(name);
        return chosen;
    }));
    gtk_dialog_response(GTK_DIALOG(chooser->dialog()), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(showsText("[data-testid=servers]", "test-server.ovpn")) << ::testing::PrintToString(reports_);
    ASSERT_TRUE(click("[data-testid=tab-home]"));
    ASSERT_TRUE(showsText("[data-testid=server]", "test-server.ovpn"));
    // The atlas comes back over its element before anything else is clicked.
    ASSERT_TRUE(waitFor([&] {
        auto now = pageRect(atlasElement);
        auto placed = atlasAllocation();
        return now && placed && nearly(placed->y, now->y) && nearly(placed->height, now->height);
    })) << "the atlas did not come back to its element";
    ASSERT_TRUE(waitFor([&] { return shell_->tray().value("canConnect", false); }));
    ASSERT_TRUE(click("[data-testid=connect]"));
    ASSERT_TRUE(waitFor([&] { return !FakeVpnModule::connects.empty(); })) << "the click never reached connect";
    EXPECT_EQ(FakeVpnModule::connects[0], ScriptValue::array({"test-server.ovpn", profileText}));

    // The failure in a sentence; no code on screen.
    ASSERT_TRUE(showsText("[data-testid=failure]", "The VPN server could not be reached"));
    auto body = pageText("body");
    ASSERT_TRUE(body);
    for (const char* code : {"connect_failed", "disconnected", "granted", "Last menu command"})
        EXPECT_EQ(body->find(code), std::string::npos) << code << " in " << *body;

    // The tray's commands open their screens.
    ASSERT_TRUE(shell_->statusItem()->chooseMenuItem("settings"));
    ASSERT_TRUE(showsText("[data-testid=settings]", "Start at login"));
    ASSERT_TRUE(shell_->statusItem()->chooseMenuItem("home"));
    ASSERT_TRUE(showsText("[data-testid=home]", "Connect"));
    EXPECT_TRUE(reports_.empty()) << ::testing::PrintToString(reports_);

    // Started again, the interface offers the same server without asking
    // (this test's second window stays unmapped: its text is read as it is).
    quit();
    placement_.emplace();
    launch();
    ASSERT_TRUE(waitFor([&] { return !app_->cover()->isCovering(); })) << ::testing::PrintToString(reports_);
    ASSERT_TRUE(showsText("[data-testid=server]", "test-server.ovpn", false))
        << pageText("body", false).value_or("") << " " << ::testing::PrintToString(reports_);
    EXPECT_TRUE(waitFor([&] {
        return shell_->tray().value("canConnect", false) && shell_->tray().value("server", "") == "test-server.ovpn";
    })) << shell_->tray().dump();
}

}  // namespace
}  // namespace halvo
