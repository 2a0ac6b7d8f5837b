/*
 * Checks UnavailableWebView, a web view with no engine behind it. Each load ends in a provisional
 * failure carrying the engine-unavailable code, snapshots answer with no image, and settings are
 * simply kept. Answers arrive only when the fixture's virtual-clock MainLoop runs, never inside
 * the call. RecordingDelegate turns each callback into a string of its kind, error domain and
 * code, so whole sequences can be compared as text.
 */
#include "Platform/WebKit/UnavailableWebView.h"

#include <gtest/gtest.h>

#include <vector>

#include "Platform/WebKit/WebError.h"

namespace halvo {
namespace {

class RecordingDelegate : public WebViewNavigationDelegate {
public:
    void didFinishNavigation(WebView&) override { events.push_back("finish"); }
    void didFailProvisionalNavigation(WebView&, const PlatformError& error) override {
        events.push_back("failProvisional:" + error.domain + ":" + std::to_string(error.code));
    }
    void didFailNavigation(WebView&, const PlatformError& error) override { events.push_back("fail"); }
    std::vector<std::string> events;
};

class UnavailableWebViewTest : public ::testing::Test {
protected:
    // installed_ is built from loop_, which works because members are initialized in declaration
    // order and loop_ is declared first.
    UnavailableWebViewTest() : installed_(loop_) {
        WebViewConfiguration configuration;
        configuration.websiteDataStore = WebsiteDataStore::nonPersistent;
        view_ = UnavailableWebView::make({0, 0, 100, 50}, std::move(configuration), loop_);
        view_->setNavigationDelegate(delegate_);
    }

    MainLoop loop_{MainLoop::Mode::virtualClock};
    ScopedMainLoop installed_;
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
    std::shared_ptr<UnavailableWebView> view_;
};

TEST_F(UnavailableWebViewTest, EveryLoadEndsAsUnavailableInALaterStep) {
    view_->loadHTMLString("<p>atlas</p>", std::nullopt);
    EXPECT_TRUE(delegate_->events.empty());  // never inside the load call
    loop_.runUntilIdle();
    const std::string unavailable = std::string("failProvisional:") + kWebViewErrorDomain + ":" +
                                    std::to_string(kWebViewEngineUnavailable);
    EXPECT_EQ(delegate_->events, std::vector<std::string>{unavailable});
}

TEST_F(UnavailableWebViewTest, ANewerLoadCancelsTheOlderOne) {
    view_->loadHTMLString("one", std::nullopt);
    view_->loadHTMLString("two", std::nullopt);
    loop_.runUntilIdle();
    ASSERT_EQ(delegate_->events.size(), 2u);
    // The older load is reported first, in the URL error domain with code -999, and then the newer
    // one fails as unavailable; rfind at position 0 is a prefix test.
    EXPECT_EQ(delegate_->events[0], std::string("failProvisional:") + kUrlErrorDomain + ":-999");
    EXPECT_EQ(delegate_->events[1].rfind(std::string("failProvisional:") + kWebViewErrorDomain, 0), 0u);
}

TEST_F(UnavailableWebViewTest, SnapshotsFailWithoutAnImage) {
    int answers = 0;
    view_->takeSnapshot({24, true}, [&](std::shared_ptr<Image> image, std::optional<PlatformError> error) {
        ++answers;
        EXPECT_EQ(image, nullptr);
        EXPECT_TRUE(error);
    });
    // The completion must not run inside takeSnapshot, only once the loop runs.
    EXPECT_EQ(answers, 0);
    loop_.runUntilIdle();
    EXPECT_EQ(answers, 1);
}

TEST_F(UnavailableWebViewTest, NothingIsReportedToAGoneDelegateOrFromAGoneView) {
    view_->loadHTMLString("one", std::nullopt);
    // Dropping the delegate before its answer is delivered must not crash or deliver to it.
    delegate_.reset();
    loop_.runUntilIdle();

    auto delegate = std::make_shared<RecordingDelegate>();
    view_->setNavigationDelegate(delegate);
    view_->loadHTMLString("two", std::nullopt);
    // The view goes away while its second load is still queued; the new delegate, kept alive here,
    // must then hear nothing.
    view_.reset();
    loop_.runUntilIdle();
    EXPECT_TRUE(delegate->events.empty());
}

TEST_F(UnavailableWebViewTest, KeepsItsSettings) {
    view_->setUnderPageBackgroundColor(Color::rgb255(7, 20, 21));
    view_->setAllowsMagnification(false);
    view_->setFrame({0, 0, 10, 10});
    EXPECT_EQ(view_->underPageBackgroundColor(), Color::rgb255(7, 20, 21));
    EXPECT_EQ(view_->frame(), (Rect{0, 0, 10, 10}));
    EXPECT_EQ(view_->configuration().websiteDataStore, WebsiteDataStore::nonPersistent);
    // A view counts itself as a responder it contains; null is not contained.
    EXPECT_TRUE(view_->containsResponder(static_cast<const WebView*>(view_.get())));
    EXPECT_FALSE(view_->containsResponder(nullptr));
}

}  // namespace
}  // namespace halvo
