// The atlas view with the real engine, off screen, and the page the bundle
// ships (with its map): the page says "ready", the first-frame snapshot
// settles the view, a state with destinations and an egress path draws,
// zooming keeps the point under the pointer, and an ended web process takes
// the failure path. Needs a display (Xvfb in the suite); skips without one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "App/AtlasExplorer/AppKitAtlasViewWindow.h"
#include "App/AtlasExplorer/HalvoConnectionAtlasView.h"
#include "Platform/AppKit/Png.h"
#include "Platform/AppKit/Window.h"
#include "Platform/WebKit/WebKitGtkWebView.h"
#include "Platform/WebKit/tests/DisplayTesting.h"
#include "Platform/WebKit/tests/FullLeakStacks.h"

namespace halvo {
namespace {

constexpr Rect kFrame{0, 0, 420, 300};

// Where the page puts a place when the whole view is the atlas band and the
// zoom is 1: the map covers the band (here the world from 58°S to 84°N fills
// its height), its middle at `centreLon`, which follows the traffic.
struct PagePoint {
    double x, y;  // CSS pixels from the top left
};
PagePoint project(double lon, double lat, double centreLon) {
    const double unit = std::max(kFrame.width / 360, kFrame.height / 142);
    return {kFrame.width / 2 + (lon - centreLon) * unit, kFrame.height / 2 - (lat - 13) * unit};
}
// kState's places (the US, the Netherlands and Germany) span 97°W to 10°E,
// which fits in the band: the middle is halfway.
constexpr double kStateCentre = -43.5;
PagePoint project(double lon, double lat) { return project(lon, lat, kStateCentre); }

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
    if (const char* keep = std::getenv("HALVO_KEEP_ATLAS_PICTURE")) (void)writePng(keep, *drawn);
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

    // Zooming by a quarter with the pointer on the US destination leaves it
    // there and moves the rest away from it.
    const auto us = project(-97, 38);
    view_->zoomBy(0.25, {us.x, kFrame.height - us.y});  // view coordinates run upwards
    settle();
    auto zoomed = snapshot();
    ASSERT_TRUE(zoomed);
    EXPECT_TRUE(isDestination(at(*zoomed, us))) << "the point under the pointer stays";
    const PagePoint movedDe{us.x + (de.x - us.x) * 1.25, us.y + (de.y - us.y) * 1.25};
    EXPECT_TRUE(isEgressStop(at(*zoomed, movedDe))) << "the egress destination moved a quarter further";
    EXPECT_FALSE(isEgressStop(at(*zoomed, de)));
}

// The map covers a band of any shape and follows the traffic: where the
// destinations are too far apart to fit in the band, it shows the busiest in
// the middle, and the world repeats east and west.
TEST_F(AtlasPageEngineTest, TheMapCoversTheBandAroundTheTraffic) {
    ASSERT_TRUE(waitForStatus(1));
    nlohmann::json state = {
        {"traffic", {{{"address", "198.51.100.1"}, {"location", place("AU", -23.1, 132.1)}, {"bytes", 900}, {"packets", 3}},
                     {{"address", "198.51.100.2"}, {"location", place("US", 39.1, -97.6)}, {"bytes", 200}, {"packets", 2}},
                     {{"address", "203.0.113.7"}, {"location", place("GB", 52.3, -1.6)}, {"bytes", 100}, {"packets", 1}}}},
        {"unlocatedPackets", 0},
        {"activity", {{"packets", 6}, {"addresses", 3}, {"countries", 3}, {"addressLimitReached", false}}},
        {"viewport", {{"top", 40}, {"height", 260}}}};
    view_->setAtlasState(state);
    settle();
    auto drawn = snapshot();
    ASSERT_TRUE(drawn);
    // The band's height holds the world from 58°S to 84°N; Australia in the middle.
    const double unit = 260.0 / 142;
    auto where = [&](double lon, double lat) {
        return PagePoint{210 + (lon - 132.1) * unit, 40 + 130 - (lat - 13) * unit};
    };
    EXPECT_TRUE(near(drawn->pixel(210, 20), {7, 20, 21, 255}, 2)) << "nothing above the band";
    EXPECT_TRUE(isDestination(at(*drawn, where(132.1, -23.1)))) << "Australia's destination in the middle";
    EXPECT_TRUE(near(at(*drawn, where(120, -26)), {30, 82, 78, 255}, 12)) << "Australia is lit";
    EXPECT_TRUE(near(at(*drawn, where(25, -12)), {24, 50, 52, 255}, 12)) << "Africa at the left edge";
    EXPECT_TRUE(near(at(*drawn, where(-117 + 360, 40)), {30, 82, 78, 255}, 12))
        << "the United States at the right edge, across the Pacific";
}

// The texts the page draws for a state: the counters in the words of what
// was measured, one or many, and each country by its name where there is
// room, by its code where not.
TEST_F(AtlasPageEngineTest, TheTextsSpeakOfWhatWasMeasured) {
    ASSERT_TRUE(waitForStatus(1));
    auto destination = [](const char* code, const char* name, double lat, double lon, int bytes, int packets) {
        return nlohmann::json{{"address", "203.0.113.7"},
                              {"location", {{"countryCode", code}, {"country", name}, {"latitude", lat}, {"longitude", lon}}},
                              {"bytes", bytes},
                              {"packets", packets}};
    };
    auto activity = [](int packets, int addresses, int countries, bool limit = false) {
        return nlohmann::json{
            {"packets", packets}, {"addresses", addresses}, {"countries", countries}, {"addressLimitReached", limit}};
    };
    const std::string tooLong = "A name far too long to fit anywhere in a band four hundred and twenty points wide";
    struct Case {
        const char* what;
        nlohmann::json state;
        std::vector<std::string> shown;   // drawn, each as one text
        std::vector<std::string> absent;  // in no text drawn
    };
    const Case cases[] = {
        {"one of each, through the tunnel",
         {{"traffic", nlohmann::json::array()}, {"unlocatedPackets", 1}, {"activity", activity(1, 1, 0)}},
         {"1 packet", "1 address", "0 countries", "1 unlocated packet"},
         {"packets", "addresses", "No traffic"}},
        {"many, through the tunnel",
         {{"traffic", {destination("DE", "Germany", 51, 10, 5000, 10), destination("FR", "France", 47, 2, 20000, 30)}},
          {"unlocatedPackets", 3},
          {"activity", activity(43, 2, 2)}},
         {"25 KB to 2 destinations", "43 packets", "2 addresses", "2 countries", "3 unlocated packets"},
         {}},
        {"one destination, one country",
         {{"traffic", {destination("DE", "Germany", 51, 10, 1500, 2)}},
          {"unlocatedPackets", 0},
          {"activity", activity(2, 1, 1)}},
         {"1.5 KB to 1 destination", "2 packets", "1 address", "1 country"},
         {"destinations", "countries", "unlocated"}},
        {"direct: bytes, no packets counted",
         {{"traffic", {destination("DE", "Germany", 51, 10, 5000, 0), destination("FR", "France", 47, 2, 20000, 0)}},
          {"unlocatedPackets", 0},
          {"activity", activity(0, 2, 2)}},
         {"25 KB to 2 destinations", "2 addresses", "2 countries"},
         {"packet"}},
        {"direct, nothing yet",
         {{"traffic", nlohmann::json::array()}, {"unlocatedPackets", 0}, {"activity", activity(0, 0, 0)}},
         {"No traffic measured", "0 addresses", "0 countries"},
         {"packet"}},
        {"the address limit",
         {{"traffic", nlohmann::json::array()}, {"unlocatedPackets", 0}, {"activity", activity(900, 24, 3, true)}},
         {"900 packets", "24+ addresses", "3 countries"},
         {}},
        {"the egress route in the legend",
         {{"traffic", {destination("DE", "Germany", 51, 10, 1500, 2)}},
          {"unlocatedPackets", 0},
          {"activity", activity(2, 1, 1)},
          {"egress",
           {{"destination", {{"countryCode", "DE"}, {"latitude", 51}, {"longitude", 10}, {"label", "203.0.113.7"}}},
            {"hops", {nullptr, {{"countryCode", "FR"}, {"latitude", 47}, {"longitude", 2}, {"label", "198.51.100.1"}}}},
            {"reached", false}}}},
         {"Route to 203.0.113.7: 2 hops, not reached", "1.5 KB to 1 destination"},
         {}},
        {"names where there is room, codes where not",
         {{"traffic", {destination("DE", "Germany", 51, 10, 5000, 3), destination("BR", tooLong.c_str(), -11.7, -49, 900, 2)}},
          {"unlocatedPackets", 0},
          {"activity", activity(5, 2, 2)}},
         {"Germany", "BR"},
         {"DE", "A name far too long"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every text the page draws on its canvas while it takes the state.
        const std::string script =
            "(function () { const drawn = []; const proto = CanvasRenderingContext2D.prototype;"
            " const original = proto.fillText;"
            " proto.fillText = function (text) { drawn.push(String(text)); return original.apply(this, arguments); };"
            " try { window.updateAtlas(" + c.state.dump() + "); } finally { proto.fillText = original; }"
            " return drawn; })()";
        std::optional<std::string> answer;
        bool answered = false;
        engine_->evaluateForTesting(script, [&](std::optional<std::string> text) {
            answered = true;
            answer = std::move(text);
        });
        ASSERT_TRUE(waitFor([&] { return answered; }));
        ASSERT_TRUE(answer);
        const auto drawn = nlohmann::json::parse(*answer).get<std::vector<std::string>>();
        for (const auto& text : c.shown)
            EXPECT_NE(std::find(drawn.begin(), drawn.end(), text), drawn.end()) << text << " in " << nlohmann::json(drawn);
        for (const auto& part : c.absent)
            for (const auto& text : drawn) EXPECT_EQ(text.find(part), std::string::npos) << part << " in " << text;
    }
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
