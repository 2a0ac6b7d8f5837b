// The atlas view placed in the application window on a real X display
// (Xvfb in the test run), with the real engine and the page the bundle
// ships: the page moves into the window's script container, a picture of
// the window shows the map, a scroll sent to the window zooms the page
// around the pointer inside the opening and passes on outside it, and
// pointer events outside the opening never reach the page.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "App/AtlasExplorer/AtlasWindowPlacement.h"
#include "App/AtlasExplorer/HalvoConnectionAtlasView.h"
#include "Platform/AppKit/GtkWindowSurface.h"
#include "Platform/AppKit/Png.h"
#include "Platform/AppKit/tests/GtkDisplayTesting.h"
#include "Platform/WebKit/GLibMainContextDriver.h"
#include "Platform/WebKit/WebKitGtkWebView.h"

namespace halvo {
namespace {

constexpr Size kContent{420, 740};

// Where the page puts a place when the whole view is the atlas band and the
// zoom is 1 (see AtlasPageEngineTests.cpp), in pixels from the top left: the
// world from 58°S to 84°N fills the window's height, its middle halfway
// between the two destinations of state(), the United States and Mexico.
struct ScreenPagePoint {
    double x, y;
};
ScreenPagePoint projectOnScreen(double lon, double lat) {
    const double unit = std::max(kContent.width / 360, kContent.height / 142);
    const double centreLon = (-97 + -99.1) / 2;
    return {kContent.width / 2 + (lon - centreLon) * unit, kContent.height / 2 - (lat - 13) * unit};
}

nlohmann::json placeOnScreen(const char* code, double lat, double lon) {
    return {{"countryCode", code}, {"country", code}, {"latitude", lat}, {"longitude", lon}};
}

nlohmann::json state(double bandTop, double bandHeight) {
    return {{"traffic",
             {{{"address", "203.0.113.7"}, {"location", placeOnScreen("MX", 19.4, -99.1)}, {"bytes", 5000}, {"packets", 10}},
              {{"address", "198.51.100.1"}, {"location", placeOnScreen("US", 38, -97)}, {"bytes", 20000}, {"packets", 30}}}},
            {"unlocatedPackets", 0},
            {"activity", {{"packets", 40}, {"addresses", 2}, {"countries", 2}, {"addressLimitReached", false}}},
            {"viewport", {{"top", bandTop}, {"height", bandHeight}}}};
}

bool isLand(Rgba8 p) { return std::abs(p.r - 24) <= 12 && std::abs(p.g - 50) <= 12 && std::abs(p.b - 52) <= 12; }
bool isDestination(Rgba8 p) { return p.g > 150 && p.b > 130 && p.r < 110; }  // the teal marker

class AtlasOnScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testing::xDisplayUnavailable()) GTEST_SKIP() << *why;
        bundleDir_ = std::filesystem::temp_directory_path() /
                     ("halvo-atlasscreen-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(bundleDir_ / "Resources");
        std::filesystem::copy_file(HALVO_ATLAS_PAGE, bundleDir_ / "Resources" / "ConnectionAtlas.html",
                                   std::filesystem::copy_options::overwrite_existing);
        bundle_ = std::make_unique<Bundle>(bundleDir_);

        window_ = Window::make(kContent, "HalvoVPN");
        window_->setReleasedWhenClosed(false);
        driver_ = GLibMainContextDriver::forLoop(loop_);
        ASSERT_TRUE(driver_);
        auto driver = driver_;
        surface_ = GtkWindowSurface::make(window_, {[driver] { driver->kick(); }, driver});
        ASSERT_TRUE(surface_);
        window_->makeKeyAndOrderFront();

        HalvoConnectionAtlasView::Environment environment;
        environment.makeWebView = [this](Rect frame, WebViewConfiguration configuration) -> std::shared_ptr<WebView> {
            engine_ = WebKitGtkWebView::make(frame, std::move(configuration), WebViewPresentation::offscreen, loop_);
            return engine_;
        };
        environment.isClosing = [] { return false; };
        environment.bundle = bundle_.get();
        environment.notificationCenter = &center_;
        environment.loop = &loop_;
        environment.eventMonitors = &monitors_;
        view_ = HalvoConnectionAtlasView::make({}, std::move(environment));
        ASSERT_TRUE(engine_);
        view_->setOnAtlasStatus([this](const nlohmann::json& body) { told_.push_back(body.value("status", "")); });
        placement_.place(view_, window_, surface_.get());
        placement_.routeInput();
    }
    void TearDown() override {
        view_.reset();
        engine_.reset();
        surface_.reset();
        driver_.reset();
        if (!bundleDir_.empty()) std::filesystem::remove_all(bundleDir_);
    }

    bool waitFor(const std::function<bool()>& done) { return loop_.runUntil(done, std::chrono::seconds(60)); }
    void settle() { loop_.runUntil([] { return false; }, std::chrono::milliseconds(400)); }

    // A picture of the window as it is on screen.
    std::optional<Bitmap> windowPicture() {
        std::optional<Bitmap> out;
        waitFor([&] {
            if (auto image = surface_->capture()) out = image->representations().front().bitmap;
            return out.has_value();
        });
        return out;
    }

    // A smooth scroll at a point of the window (pixels from the top left),
    // as GDK delivers it.
    void scrollAt(ScreenPagePoint p, double deltaY) {
        GdkEvent* event = gdk_event_new(GDK_SCROLL);
        event->scroll.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(surface_->gtkWindow())));
        event->scroll.x = p.x;
        event->scroll.y = p.y;
        event->scroll.direction = GDK_SCROLL_SMOOTH;
        event->scroll.delta_y = deltaY;
        gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
        gdk_event_put(event);
        gdk_event_free(event);
        driver_->kick();
    }

    MainLoop loop_{MainLoop::Mode::real};
    ScopedMainLoop installed_{loop_};
    std::filesystem::path bundleDir_;
    std::unique_ptr<Bundle> bundle_;
    NotificationCenter center_;
    LocalEventMonitors monitors_;
    AtlasWindowPlacement placement_{monitors_};
    std::shared_ptr<GLibMainContextDriver> driver_;
    std::shared_ptr<Window> window_;
    std::unique_ptr<GtkWindowSurface> surface_;
    std::shared_ptr<WebKitGtkWebView> engine_;
    std::shared_ptr<HalvoConnectionAtlasView> view_;
    std::vector<std::string> told_;
};

TEST_F(AtlasOnScreenTest, ThePageLivesInTheWindowAndAPictureOfTheWindowShowsTheMap) {
    ASSERT_TRUE(waitFor([&] { return !told_.empty(); }));
    EXPECT_EQ(told_.front(), "ready");
    EXPECT_EQ(engine_->container(), surface_->scriptContainer());
    EXPECT_EQ(gtk_widget_get_toplevel(engine_->widget()), surface_->gtkWindow());
    EXPECT_EQ(view_->frame(), (Rect{0, 0, 420, 740}));

    view_->setAtlasState(state(0, 740));
    settle();
    auto picture = windowPicture();
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width(), 420);
    ASSERT_EQ(picture->height(), 740);
    if (const char* keep = std::getenv("HALVO_KEEP_WINDOW_PICTURE")) (void)writePng(keep, *picture);
    const auto canada = projectOnScreen(-100, 55);
    EXPECT_TRUE(isLand(picture->pixel(int(canada.x), int(canada.y)))) << "Canada is land";
    const auto pacific = projectOnScreen(-120, 10);
    EXPECT_FALSE(isLand(picture->pixel(int(pacific.x), int(pacific.y)))) << "the Pacific is sea";
    const auto top = projectOnScreen(-98, 84), bottom = projectOnScreen(-98, -58);
    EXPECT_LE(top.y, 1) << "the map reaches the top of the window";
    EXPECT_GE(bottom.y, 739) << "and its bottom";
    int land = 0;
    for (int y = 0; y < picture->height(); ++y)
        for (int x = 0; x < picture->width(); ++x) land += isLand(picture->pixel(x, y)) ? 1 : 0;
    EXPECT_GT(land, 420 * 740 / 20) << "a map, not a blank page";
    const auto us = projectOnScreen(-97, 38);
    EXPECT_TRUE(isDestination(picture->pixel(int(us.x), int(us.y)))) << "the US destination";

    // The window follows a person's resize, and the view with it.
    window_->userResize({440, 800});
    EXPECT_EQ(view_->frame(), (Rect{0, 0, 440, 800}));
}

TEST_F(AtlasOnScreenTest, AScrollInTheOpeningZoomsAroundThePointer) {
    ASSERT_TRUE(waitFor([&] { return !told_.empty(); }));
    view_->setAtlasState(state(0, 740));
    settle();
    const auto us = projectOnScreen(-97, 38);
    const auto mx = projectOnScreen(-99.1, 19.4);
    // One scroll worth a zoom amount of 1 (8.33 wheel clicks upwards).
    scrollAt(us, -1 / HalvoConnectionAtlasView::kLineScrollZoomFactor);
    settle();
    auto zoomed = windowPicture();
    ASSERT_TRUE(zoomed);
    EXPECT_TRUE(isDestination(zoomed->pixel(int(us.x), int(us.y)))) << "the point under the pointer stays";
    const ScreenPagePoint movedMx{us.x + (mx.x - us.x) * 2, us.y + (mx.y - us.y) * 2};
    bool mxMoved = false;
    for (int dy = -3; dy <= 3 && !mxMoved; ++dy)
        for (int dx = -3; dx <= 3 && !mxMoved; ++dx)
            mxMoved = isDestination(zoomed->pixel(int(movedMx.x) + dx, int(movedMx.y) + dy));
    EXPECT_TRUE(mxMoved) << "the Mexican destination moved twice as far from the pointer";
}

TEST_F(AtlasOnScreenTest, OutsideTheOpeningScrollsPassOnAndPointerEventsMissThePage) {
    ASSERT_TRUE(waitFor([&] { return !told_.empty(); }));
    view_->setAtlasState(state(100, 300));  // the band from 100 to 400 points from the top
    SurfaceInputEvent scroll;
    scroll.kind = SurfaceInputEvent::Kind::scroll;
    scroll.window = window_.get();
    scroll.x = 200;
    scroll.scrollingDeltaY = 1;
    scroll.y = 740 - 200;  // inside
    EXPECT_TRUE(placement_.route(scroll));
    scroll.y = 740 - 500;  // below the band
    EXPECT_FALSE(placement_.route(scroll));
    scroll.emulated = true;  // a made-up wheel click inside: swallowed
    scroll.y = 740 - 200;
    EXPECT_TRUE(placement_.route(scroll));

    SurfaceInputEvent pointer;
    pointer.kind = SurfaceInputEvent::Kind::pointer;
    pointer.window = window_.get();
    pointer.x = 200;
    pointer.y = 740 - 200;
    EXPECT_FALSE(placement_.route(pointer)) << "inside the band the page takes it";
    pointer.y = 740 - 50;
    EXPECT_TRUE(placement_.route(pointer)) << "above the band it falls through";
    Window other({420, 740});
    pointer.window = &other;
    EXPECT_FALSE(placement_.route(pointer)) << "another window's events are not the atlas's business";
}

}  // namespace
}  // namespace halvo
