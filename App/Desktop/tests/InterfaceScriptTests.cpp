// The application as a person starts it, on a real X display (Xvfb in the
// test run) with a window manager when one is there: the development
// interface bundle runs in the window's root view, the cover lifts once it
// drew and the atlas settled, the atlas lies at its element's rectangle and
// follows a resize, and a click on the Connect control, sent through the X
// server, reaches the VPN module (a fake here).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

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
            p.resolve({{"status", status}, {"errorCode", "invalid_profile"}});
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
        driver_ = GLibMainContextDriver::forLoop(loop_);
        ASSERT_TRUE(driver_);
        setSystemWebViewPresentation(WebViewPresentation::offscreen);
    }
    void TearDown() override {
        interface_.reset();
        app_.reset();
        delegate_.reset();
        placement_.reset();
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

    // A person's click on Connect, through the X server.
    auto connect = pageRect("[data-testid=connect]");
    ASSERT_TRUE(connect);
    Display* display = testing::xDisplay();
    int rootX = 0, rootY = 0;
    gdk_window_get_origin(gtk_widget_get_window(interface_->engine()->widget()), &rootX, &rootY);
    XTestFakeMotionEvent(display, -1, rootX + int(connect->x + connect->width / 2), rootY + int(connect->y + connect->height / 2),
                         CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, 20);
    XFlush(display);
    ASSERT_TRUE(waitFor([&] { return !FakeVpnModule::connects.empty(); })) << "the click never reached connect";
    EXPECT_EQ(FakeVpnModule::connects[0], ScriptValue::array({"", ""})) << "no profile was chosen";
    EXPECT_TRUE(reports_.empty()) << ::testing::PrintToString(reports_);
}

}  // namespace
}  // namespace halvo
