// The atlas view with the real engine, off screen, and the page the bundle
// ships (with its map): the page says "ready", the first-frame snapshot
// settles the view, a state with destinations and an egress path draws,
// zooming keeps the point under the pointer, and an ended web process takes
// the failure path. Needs a display (Xvfb in the suite); skips without one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "App/AtlasExplorer/AppKitAtlasViewWindow.h"
#include "App/AtlasExplorer/HalvoConnectionAtlasView.h"
#include "Platform/AppKit/Window.h"
#include "Platform/WebKit/WebKitGtkWebView.h"
#include "Platform/WebKit/tests/DisplayTesting.h"
#include "Platform/WebKit/tests/FullLeakStacks.h"

namespace halvo {
namespace {

constexpr Rect kFrame{0, 0, 420, 300};

// Where the page puts a place when the whole view is the atlas band and the
// zoom is 1: the world from 58°S to 84°N fitted into the band, centred.
struct PagePoint {
    double x, y;  // CSS pixels from the top left
};
PagePoint project(double lon, double lat) {
    const double unit = std::min(kFrame.width / 360, kFrame.height / 142);
    return {kFrame.width / 2 + lon * unit, kFrame.height / 2 - (lat - 13) * unit};
}

class AtlasPageEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testing::webEngineUnavailable()) GTEST_SKIP() << *why;
        bundleDir_ = std::filesystem::temp_directory_path() /
                     ("halvo-atlaspage-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(bundleDir_ / "Resources");
        std::filesystem::copy_file(HALVO_ATLAS_PAGE, bundleDir_ / "Resources" / "ConnectionAtlas.html",
                                   std::filesystem::copy_options::overwrite_existing);
        bundle_ = std::make_unique<Bundle>(bundleDir_);
        window_ = Window::make({kFrame.width, kFrame.height}, "HalvoVPN");
        window_->makeKeyAndOrderFront();
        atlasWindow_ = std::make_shared<AppKitAtlasViewWindow>(window_);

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
        view_ = HalvoConnectionAtlasView::make(kFrame, std::move(environment));
        ASSERT_TRUE(engine_);
        view_->setOnAtlasStatus([this](const nlohmann::json& body) { told_.push_back(body.value("status", "")); });
        view_->moveToWindow(atlasWindow_);
    }
    void TearDown() override {
        view_.reset();
        engine_.reset();
        if (!bundleDir_.empty()) std::filesystem::remove_all(bundleDir_);
    }

    bool waitFor(const std::function<bool()>& done) { return loop_.runUntil(done, std::chrono::seconds(60)); }
    bool waitForStatus(std::size_t count) { return waitFor([&] { return told_.size() >= count; }); }
    // Lets the page draw what it was asked to.
    void settle() { loop_.runUntil([] { return false; }, std::chrono::milliseconds(300)); }

    std::optional<Bitmap> snapshot() {
        std::optional<Bitmap> got;
        bool answered = false;
        engine_->takeSnapshot({0, true}, [&](std::shared_ptr<Image> image, std::optional<PlatformError>) {
            answered = true;
            if (image && !image->representations().empty()) got = image->representations().front().bitmap;
        });
        if (!waitFor([&] { return answered; })) return std::nullopt;
        return got;
    }

    static Rgba8 at(const Bitmap& bitmap, PagePoint p) {
        return bitmap.pixel(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
    }
    static bool near(Rgba8 got, Rgba8 want, int tolerance) {
        return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
               std::abs(got.b - want.b) <= tolerance;
    }
    static bool isDestination(Rgba8 p) { return p.g > 150 && p.b > 130 && p.r < 110; }  // the teal marker
    static bool isEgressStop(Rgba8 p) { return near(p, {255, 196, 87, 255}, 30); }

    MainLoop loop_{MainLoop::Mode::real};
    ScopedMainLoop installed_{loop_};
    std::filesystem::path bundleDir_;
    std::unique_ptr<Bundle> bundle_;
    NotificationCenter center_;
    LocalEventMonitors monitors_;
    std::shared_ptr<Window> window_;
    std::shared_ptr<AppKitAtlasViewWindow> atlasWindow_;
    std::shared_ptr<WebKitGtkWebView> engine_;
    std::shared_ptr<HalvoConnectionAtlasView> view_;
    std::vector<std::string> told_;
};

nlohmann::json place(const char* code, double lat, double lon) {
    return {{"countryCode", code}, {"country", code}, {"latitude", lat}, {"longitude", lon}};
}

const nlohmann::json kState = {
    {"traffic",
     {{{"address", "203.0.113.7"}, {"location", place("DE", 51, 10)}, {"bytes", 5000}, {"packets", 10}},
      {{"address", "198.51.100.1"}, {"location", place("US", 38, -97)}, {"bytes", 20000}, {"packets", 30}}}},
    {"egress",
     {{"destination", {{"countryCode", "DE"}, {"latitude", 51}, {"longitude", 10}, {"label", "203.0.113.7"}}},
      {"hops", {{{"countryCode", "NL"}, {"latitude", 52.3}, {"longitude", 4.9}, {"label", "192.0.2.1"}}, nullptr}},
      {"reached", true}}},
    {"unlocatedPackets", 0},
    {"activity", {{"packets", 40}, {"addresses", 2}, {"countries", 2}, {"addressLimitReached", false}}}};

TEST_F(AtlasPageEngineTest, SettlesReadyDrawsTheStateAndZoomsAroundThePointer) {
    // The page said "ready" and its first frame was drawn.
    ASSERT_TRUE(waitForStatus(1));
    EXPECT_EQ(told_, std::vector<std::string>{"ready"});
    EXPECT_FALSE(view_->hasFirstFrameCover());

    view_->setAtlasState(kState);
    settle();
    auto drawn = snapshot();
    ASSERT_TRUE(drawn);
    ASSERT_EQ(drawn->width(), 420);
    // Land, sea, the destinations and the egress path's stops where they belong.
    EXPECT_TRUE(near(at(*drawn, project(-52, -10)), {24, 50, 52, 255}, 12)) << "Brazil is land";
    EXPECT_TRUE(near(at(*drawn, project(-25, -35)), {7, 20, 21, 255}, 6)) << "the South Atlantic is sea";
    EXPECT_TRUE(isDestination(at(*drawn, project(-97, 38)))) << "the US destination";
    EXPECT_TRUE(isEgressStop(at(*drawn, project(10, 51)))) << "the egress destination";
    EXPECT_TRUE(isEgressStop(at(*drawn, project(4.9, 52.3)))) << "the first hop";
    // The stops carry labels: light text near them.
    int labelPixels = 0;
    const auto de = project(10, 51);
    for (int y = std::max(0, static_cast<int>(de.y) - 60); y < std::min(300, static_cast<int>(de.y) + 60); ++y)
        for (int x = static_cast<int>(de.x) - 80; x < std::min(420, static_cast<int>(de.x) + 140); ++x) {
            const Rgba8 p = drawn->pixel(x, y);
            if (p.r > 180 && p.g > 160 && p.b > 110) ++labelPixels;
        }
    EXPECT_GT(labelPixels, 20);

    // Doubling the zoom with the pointer on the US destination leaves it
    // there and moves the rest away from it.
    const auto us = project(-97, 38);
    view_->zoomBy(1.0, {us.x, kFrame.height - us.y});  // view coordinates run upwards
    settle();
    auto zoomed = snapshot();
    ASSERT_TRUE(zoomed);
    EXPECT_TRUE(isDestination(at(*zoomed, us))) << "the point under the pointer stays";
    const PagePoint movedDe{us.x + (de.x - us.x) * 2, us.y + (de.y - us.y) * 2};
    EXPECT_TRUE(isEgressStop(at(*zoomed, movedDe))) << "the egress destination moved twice as far";
    EXPECT_FALSE(isEgressStop(at(*zoomed, de)));
}

TEST_F(AtlasPageEngineTest, AnEndedWebProcessTakesTheFailurePath) {
    ASSERT_TRUE(waitForStatus(1));
    ASSERT_EQ(told_.back(), "ready");

    // Out of sight the failure is not reported: the page loads again when
    // the window is shown.
    window_->orderOut();
    engine_->terminateWebProcessForTesting();
    ASSERT_TRUE(waitFor([&] { return view_->reloadOnShow(); }));
    EXPECT_EQ(told_.size(), 1u);
    window_->makeKeyAndOrderFront();
    ASSERT_TRUE(waitForStatus(2));
    EXPECT_EQ(told_.back(), "ready");

    // In sight it is reported, and the cover stays down only for "ready".
    engine_->terminateWebProcessForTesting();
    ASSERT_TRUE(waitForStatus(3));
    EXPECT_EQ(told_.back(), "unavailable");
    EXPECT_EQ(view_->atlasStatus(), AtlasStatus::unavailable);
}

}  // namespace
}  // namespace halvo
