/*
 * Tests the view that hosts the connection atlas page in a web view: how it builds and loads the
 * page, and how page messages, navigation failures and snapshot answers become a ready or
 * unavailable status. They cover when that status is told to the callback and announced as
 * settled, and when it is deferred into a reload on the next show. They also cover how the
 * viewport band in the state decides hit testing, zoom events, keyboard focus and accessibility.
 * Every view comes from AtlasViewTest. The fixture writes the page into a temporary bundle,
 * observes the settle notification on a private centre, and places the view in a real window model
 * whose visibility the tests change.
 */
#include "App/AtlasExplorer/HalvoConnectionAtlasView.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "App/AtlasExplorer/AppKitAtlasViewWindow.h"
#include "Platform/AppKit/Window.h"
#include "Platform/WebKit/WebError.h"
#include "Platform/WebKit/tests/FakeWebView.h"

namespace halvo {
namespace {

// The page the fixture writes; the first test checks that the web view loads exactly these bytes.
constexpr const char* kPage = "<!doctype html><title>atlas</title><p>atlas</p>";
constexpr Rect kFrame{0, 0, 420, 740};

// none keeps the view out of any window. The other three put it in the fixture's window and then
// show it, order it out, or miniaturise it.
enum class WindowState { none, visible, hidden, minimised };

// One atlas view over a fake web view, a bundle of our own, a virtual main
// loop, its own notification centre and event monitors, and a real window
// model behind the view's window interface.
class AtlasViewTest : public ::testing::Test {
protected:
    // The steps run in order: the directory and page before the Bundle that reads them, and the
    // settle observer before any view can post. The window is made key before the view's window
    // wrapper is built around it.
    AtlasViewTest() : installed_(loop_) {
        bundleDir_ = std::filesystem::temp_directory_path() /
                     ("halvo-atlasview-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(bundleDir_ / "Resources");
        writePage(kPage);
        bundle_ = std::make_unique<Bundle>(bundleDir_);
        settleObservation_ = ScopedObservation(
            center_, center_.addObserver(kAtlasDidSettleNotification, nullptr,
                                         [this](const Notification& n) { settled_.push_back(n.object); }));
        window_ = Window::make({420, 740}, "HalvoVPN");
        window_->makeKeyAndOrderFront();
        atlasWindow_ = std::make_shared<AppKitAtlasViewWindow>(window_);
    }
    ~AtlasViewTest() override {
        // Settle announcements still queued reach the centre and the record
        // while both exist.
        loop_.runUntilIdle();
        std::filesystem::remove_all(bundleDir_);
    }

    void writePage(const std::string& bytes) {
        std::ofstream(bundleDir_ / "Resources" / "ConnectionAtlas.html", std::ios::binary) << bytes;
    }

    // Wires each view to the fixture's fake factory, bundle, centre, loop and monitors, and its
    // status callback appends to told_. isClosing reads closing_ through a lambda, so changing
    // closing_ later changes what the view sees. With none, the view never enters a window, but
    // setWindowState still shows the window.
    std::shared_ptr<HalvoConnectionAtlasView> makeView(WindowState state = WindowState::visible) {
        HalvoConnectionAtlasView::Environment environment;
        environment.makeWebView = webViews_.factory();
        environment.isClosing = [this] { return closing_; };
        environment.bundle = bundle_.get();
        environment.notificationCenter = &center_;
        environment.loop = &loop_;
        environment.eventMonitors = &monitors_;
        auto view = HalvoConnectionAtlasView::make(kFrame, std::move(environment));
        view->setOnAtlasStatus([this](const nlohmann::json& body) { told_.push_back(body); });
        if (state != WindowState::none) view->moveToWindow(atlasWindow_);
        setWindowState(state);
        return view;
    }

    // none and visible both deminiaturise before bringing the window to the front, so a window
    // left minimised becomes visible again. minimised first makes the window key so it is on
    // screen before it is miniaturised.
    void setWindowState(WindowState state) {
        switch (state) {
            case WindowState::none:
            case WindowState::visible:
                window_->deminiaturize();
                window_->makeKeyAndOrderFront();
                break;
            case WindowState::hidden: window_->orderOut(); break;
            case WindowState::minimised:
                window_->makeKeyAndOrderFront();
                window_->miniaturize();
                break;
        }
    }

    FakeWebView& web() { return *webViews_.last(); }

    // The page loads, says it can draw, and its first frame is drawn.
    void bringReady() {
        ASSERT_TRUE(web().completeLoad());
        // A "ready" message from the top frame asks for a snapshot, and only an image in answer to
        // that snapshot makes the status ready.
        ASSERT_TRUE(web().postMessage(kAtlasStatusMessageHandler, "ready"));
        ASSERT_TRUE(web().answerNextSnapshotWithImage());
    }

    // Clears what the view told and announced so far.
    void forgetTold() {
        // Runs the loop first, so settle announcements already queued land in settled_ before it
        // is cleared instead of showing up in a later check.
        loop_.runUntilIdle();
        told_.clear();
        settled_.clear();
    }

    // The body the view hands its callback, for example {"status":"ready"}.
    static nlohmann::json status(const char* s) { return {{"status", s}}; }

    // runUntilIdle on this loop drains queued work, such as the settle announcement that follows a
    // status by one turn.
    MainLoop loop_{MainLoop::Mode::virtualClock};
    ScopedMainLoop installed_;
    std::filesystem::path bundleDir_;
    std::unique_ptr<Bundle> bundle_;
    NotificationCenter center_;
    LocalEventMonitors monitors_;
    FakeWebViewFactory webViews_;
    // Read by every view's isClosing on each question, so a test can switch it between steps.
    bool closing_ = false;
    std::shared_ptr<Window> window_;
    std::shared_ptr<AppKitAtlasViewWindow> atlasWindow_;
    std::vector<nlohmann::json> told_;
    std::vector<const void*> settled_;
    // Declared last, so it is destroyed first and the observation ends before center_ and settled_
    // go away.
    ScopedObservation settleObservation_;
};

// Checks how the view builds its web view. It gets a non-persistent data store, the status handler
// installed, magnification off and the view as its navigation delegate. The page is loaded from
// the bundle with no base URL, at load generation 1 and under the first-frame cover.
TEST_F(AtlasViewTest, BuildsAPrivateWebViewAndLoadsThePageWithoutBase) {
    auto view = makeView();
    ASSERT_EQ(webViews_.made().size(), 1u);
    const auto& configuration = web().configuration();
    EXPECT_EQ(configuration.websiteDataStore, WebsiteDataStore::nonPersistent);
    EXPECT_NE(configuration.userContentController.handler(kAtlasStatusMessageHandler), nullptr);
    // The web view keeps its handlers; they must not keep the atlas view.
    EXPECT_EQ(view.use_count(), 1);
    EXPECT_EQ(web().underPageBackgroundColor(), Color::sRGB(7 / 255.0, 20 / 255.0, 21 / 255.0));
    EXPECT_EQ(web().allowsMagnification(), false);
    EXPECT_EQ(web().frame(), (Rect{0, 0, 420, 740}));
    EXPECT_EQ(web().navigationDelegate().get(), view.get());

    ASSERT_EQ(web().loads().size(), 1u);
    EXPECT_EQ(web().loads()[0].html, kPage);
    EXPECT_EQ(web().loads()[0].baseURL, std::nullopt);
    EXPECT_EQ(view->loadGeneration(), 1u);
    EXPECT_TRUE(view->hasFirstFrameCover());
    EXPECT_EQ(view->atlasStatus(), std::nullopt);

    // Moving and resizing the view sizes the web view and the cover at origin 0,0: a frame of
    // {10,20,400,600} gives them {0,0,400,600}.
    view->setFrame({10, 20, 400, 600});
    EXPECT_EQ(web().frame(), (Rect{0, 0, 400, 600}));
    EXPECT_EQ(view->firstFrameCoverFrame(), (Rect{0, 0, 400, 600}));
}

// Follows the ready path step by step. State set before the load is held, then pushed as one
// page-world call when completeLoad runs. The top-frame "ready" asks for one snapshot, 24 wide and
// taken after screen updates. Only the image answer sets ready, removes the cover and tells the
// callback, and the settle notification waits one loop turn.
TEST_F(AtlasViewTest, ReadyPathPushesStateTakesOneSmallSnapshotAndSettlesOnTheNextTurn) {
    auto view = makeView();
    const nlohmann::json state = {{"visible", true}, {"traffic", nlohmann::json::array()}};
    view->setAtlasState(state);
    EXPECT_TRUE(web().calls().empty());  // the page cannot take state yet

    ASSERT_TRUE(web().completeLoad());
    EXPECT_TRUE(view->isLoaded());
    ASSERT_EQ(web().calls().size(), 1u);
    EXPECT_EQ(web().calls()[0].call.functionBody, "window.updateAtlas?.(state)");
    EXPECT_EQ(web().calls()[0].call.world, ContentWorld::page);
    EXPECT_EQ(nlohmann::json::parse(web().calls()[0].argumentsJson), (nlohmann::json{{"state", state}}));

    web().postMessage(kAtlasStatusMessageHandler, "ready");
    ASSERT_EQ(web().snapshots().size(), 1u);
    EXPECT_EQ(web().snapshots()[0].configuration.snapshotWidth, 24);
    EXPECT_TRUE(web().snapshots()[0].configuration.afterScreenUpdates);
    EXPECT_TRUE(told_.empty());

    web().answerNextSnapshotWithImage();
    EXPECT_EQ(view->atlasStatus(), AtlasStatus::ready);
    EXPECT_FALSE(view->hasFirstFrameCover());
    EXPECT_EQ(told_, std::vector<nlohmann::json>{status("ready")});
    EXPECT_TRUE(settled_.empty());  // one main-loop turn later
    loop_.runUntilIdle();
    EXPECT_EQ(settled_, std::vector<const void*>{view.get()});
}

// What report() does for every prior status, new status, window state and
// closing flag.
TEST_F(AtlasViewTest, StatusTable) {
    // reported: the status changes, the callback is told and the view announces it settled.
    // deferred: the old status stays and reloadOnShow is set. unchanged: nothing happens at all.
    enum Outcome { reported, deferred, unchanged };
    struct Row {
        std::optional<AtlasStatus> prior;
        AtlasStatus next;
        WindowState window;
        bool closing;
        Outcome outcome;
    };
    using enum WindowState;
    const auto R = AtlasStatus::ready;
    const auto U = AtlasStatus::unavailable;
    const std::optional<AtlasStatus> N;
    // Each combination appears once: three priors times two new statuses times four window states
    // times two closing values, 48 rows. Example: {N, U, none, false} is reported, but {R, U,
    // none, false} is deferred, because without a window only an unavailable that replaces ready
    // is held back.
    const Row rows[] = {
        // "ready" is never deferred; only the same status again changes nothing.
        {N, R, none, false, reported},      {N, R, visible, false, reported},   {N, R, hidden, false, reported},
        {N, R, minimised, false, reported}, {N, R, none, true, reported},       {N, R, visible, true, reported},
        {N, R, hidden, true, reported},     {N, R, minimised, true, reported},  {U, R, none, false, reported},
        {U, R, visible, false, reported},   {U, R, hidden, false, reported},    {U, R, minimised, false, reported},
        {U, R, none, true, reported},       {U, R, visible, true, reported},    {U, R, hidden, true, reported},
        {U, R, minimised, true, reported},  {R, R, none, false, unchanged},     {R, R, visible, false, unchanged},
        {R, R, hidden, false, unchanged},   {R, R, minimised, false, unchanged}, {R, R, none, true, unchanged},
        {R, R, visible, true, unchanged},   {R, R, hidden, true, unchanged},    {R, R, minimised, true, unchanged},
        // "unavailable": told only while it can be seen and nothing closes.
        {N, U, none, false, reported},      {N, U, visible, false, reported},   {N, U, hidden, false, deferred},
        {N, U, minimised, false, deferred}, {N, U, none, true, deferred},       {N, U, visible, true, deferred},
        {N, U, hidden, true, deferred},     {N, U, minimised, true, deferred},  {R, U, none, false, deferred},
        {R, U, visible, false, reported},   {R, U, hidden, false, deferred},    {R, U, minimised, false, deferred},
        {R, U, none, true, deferred},       {R, U, visible, true, deferred},    {R, U, hidden, true, deferred},
        {R, U, minimised, true, deferred},  {U, U, none, false, unchanged},     {U, U, visible, false, unchanged},
        {U, U, hidden, false, unchanged},   {U, U, minimised, false, unchanged}, {U, U, none, true, unchanged},
        {U, U, visible, true, unchanged},   {U, U, hidden, true, unchanged},    {U, U, minimised, true, unchanged},
    };
    for (const auto& row : rows) {
        // Names the row in any failure message, since all 48 rows run inside one test.
        SCOPED_TRACE(::testing::Message() << "prior " << (row.prior ? toString(*row.prior) : "none") << ", new "
                                          << toString(row.next) << ", window " << static_cast<int>(row.window)
                                          << ", closing " << row.closing);
        closing_ = false;
        // Each row uses a fresh view that is shown while its prior status is set. Even an
        // unavailable prior is therefore reported, not deferred. The row's window state and
        // closing flag apply only afterwards.
        auto view = makeView(row.window == none ? none : visible);
        // report is called directly, so the row drives status changes without any page load or
        // snapshot.
        if (row.prior) view->report(*row.prior);
        ASSERT_EQ(view->atlasStatus(), row.prior);
        setWindowState(row.window);
        closing_ = row.closing;
        // Drains the announcements caused by the prior status, so told_ and settled_ hold only
        // what the new report causes.
        forgetTold();

        view->report(row.next);
        loop_.runUntilIdle();
        switch (row.outcome) {
            case reported:
                EXPECT_EQ(view->atlasStatus(), row.next);
                EXPECT_EQ(told_, std::vector<nlohmann::json>{status(toString(row.next))});
                EXPECT_EQ(settled_, std::vector<const void*>{view.get()});
                EXPECT_FALSE(view->reloadOnShow());
                // Only "ready" removes the cover, and only a new load puts it back.
                EXPECT_EQ(view->hasFirstFrameCover(), row.next != R && row.prior != R);
                break;
            case deferred:
                EXPECT_EQ(view->atlasStatus(), row.prior);
                EXPECT_TRUE(told_.empty());
                EXPECT_TRUE(settled_.empty());
                EXPECT_TRUE(view->reloadOnShow());
                break;
            case unchanged:
                EXPECT_EQ(view->atlasStatus(), row.prior);
                EXPECT_TRUE(told_.empty());
                EXPECT_TRUE(settled_.empty());
                EXPECT_FALSE(view->reloadOnShow());
                break;
        }
    }
}

// A callback set after a status is known hears it at once, before any loop turn. One set before
// any status hears nothing. Setting an empty callback calls nothing.
TEST_F(AtlasViewTest, ANewCallbackHearsAKnownStatusAtOnce) {
    auto view = makeView();
    bringReady();
    std::vector<nlohmann::json> late;
    view->setOnAtlasStatus([&](const nlohmann::json& body) { late.push_back(body); });
    EXPECT_EQ(late, std::vector<nlohmann::json>{status("ready")});
    view->setOnAtlasStatus({});  // clearing calls nothing

    // Before any status a new callback waits.
    auto other = makeView();
    std::vector<nlohmann::json> waiting;
    other->setOnAtlasStatus([&](const nlohmann::json& body) { waiting.push_back(body); });
    EXPECT_TRUE(waiting.empty());
}

// The callback drops the test's last reference while the view is still delivering its status. The
// delivery must finish with the view still in place, and its settle announcement still fires on
// the next loop turn.
TEST_F(AtlasViewTest, ACallbackThatDropsTheViewDoesNotPullTheRugFromUnderIt) {
    auto view = makeView();
    view->setOnAtlasStatus([&](const nlohmann::json&) { view.reset(); });
    ASSERT_TRUE(webViews_.last()->completeLoad());
    webViews_.last()->postMessage(kAtlasStatusMessageHandler, "ready");
    webViews_.last()->answerNextSnapshotWithImage();
    // The reset happened inside the callback, during answerNextSnapshotWithImage.
    EXPECT_EQ(view, nullptr);
    loop_.runUntilIdle();
    EXPECT_EQ(settled_.size(), 1u);
}

// A navigation failure while minimised is deferred: no status and a pending reload. Only the show
// notification that names this view's window, posted while not closing, reloads. The load count
// goes from 1 to 2, the generation becomes 2, and the cover returns.
TEST_F(AtlasViewTest, UnavailableWhileMinimisedReloadsWhenTheWindowIsShownAgain) {
    auto view = makeView();
    ASSERT_TRUE(web().completeLoad());
    window_->miniaturize();
    web().failNavigation({"WebKitErrorDomain", 102, "gone"});
    EXPECT_TRUE(view->reloadOnShow());
    EXPECT_EQ(view->atlasStatus(), std::nullopt);
    forgetTold();
    EXPECT_TRUE(settled_.empty());

    // Another window, and the host's showing while it closes, change nothing.
    int otherWindow = 0;
    // Neither a post naming another object nor one sent while closing counts, so the load count
    // stays 1 and the reload stays pending.
    center_.post("HalvoDesktopWindowDidShow", &otherWindow);
    closing_ = true;
    center_.post("HalvoDesktopWindowDidShow", window_.get());
    EXPECT_EQ(web().loads().size(), 1u);
    EXPECT_TRUE(view->reloadOnShow());

    closing_ = false;
    center_.post("HalvoDesktopWindowDidShow", window_.get());
    EXPECT_FALSE(view->reloadOnShow());
    EXPECT_EQ(view->loadGeneration(), 2u);
    ASSERT_EQ(web().loads().size(), 2u);
    EXPECT_TRUE(view->hasFirstFrameCover());

    // The whole sequence runs again.
    window_->deminiaturize();
    window_->makeKeyAndOrderFront();
    // After the reload, the same ready path reports once more and settles exactly once.
    bringReady();
    EXPECT_EQ(view->atlasStatus(), AtlasStatus::ready);
    loop_.runUntilIdle();
    EXPECT_EQ(told_, std::vector<nlohmann::json>{status("ready")});
    EXPECT_EQ(settled_.size(), 1u);
}

// Making the window key also runs a pending reload. Once nothing is pending, neither becoming key
// nor the show notification loads a third time.
TEST_F(AtlasViewTest, BecomingKeyAlsoReloadsADeferredPage) {
    auto view = makeView();
    window_->orderOut();
    web().terminateContentProcess();
    ASSERT_TRUE(view->reloadOnShow());
    window_->makeKeyAndOrderFront();
    EXPECT_FALSE(view->reloadOnShow());
    EXPECT_EQ(web().loads().size(), 2u);

    // Showing without a pending reload loads nothing.
    window_->orderOut();
    window_->makeKeyAndOrderFront();
    center_.post("HalvoDesktopWindowDidShow", window_.get());
    EXPECT_EQ(web().loads().size(), 2u);
}

// Without a window, an unavailable that follows no status is reported directly. An end of the
// content process after ready is deferred instead: the status stays ready and a reload is pending.
TEST_F(AtlasViewTest, WithoutAWindowOnlyAnUnavailableReplacingReadyIsDeferred) {
    auto view = makeView(WindowState::none);
    web().failProvisionalNavigation({"WebKitErrorDomain", 102, "gone"});
    EXPECT_EQ(view->atlasStatus(), AtlasStatus::unavailable);

    auto second = makeView(WindowState::none);
    // bringReady acts on the most recent web view, which belongs to second.
    bringReady();
    web().terminateContentProcess();
    EXPECT_EQ(second->atlasStatus(), AtlasStatus::ready);
    EXPECT_TRUE(second->reloadOnShow());
    // With no window there is nothing to be shown.
    center_.post("HalvoDesktopWindowDidShow", nullptr);
    EXPECT_EQ(web().loads().size(), 1u);
}

// One snapshot per load: a second "ready" asks for nothing more. Once the page says unavailable,
// the late image does not change it. On a fresh load, a "ready" after "unavailable" takes no
// snapshot and keeps the cover.
TEST_F(AtlasViewTest, OneSnapshotPerLoadAndNothingAfterTheStatusIsKnown) {
    auto view = makeView();
    ASSERT_TRUE(web().completeLoad());
    web().postMessage(kAtlasStatusMessageHandler, "ready");
    web().postMessage(kAtlasStatusMessageHandler, "ready");
    EXPECT_EQ(web().snapshots().size(), 1u);

    web().postMessage(kAtlasStatusMessageHandler, "unavailable");
    EXPECT_EQ(view->atlasStatus(), AtlasStatus::unavailable);
    // The snapshot's late image does not overrule the page.
    web().answerNextSnapshotWithImage();
    EXPECT_EQ(view->atlasStatus(), AtlasStatus::unavailable);

    auto fresh = makeView();
    ASSERT_TRUE(web().completeLoad());
    web().postMessage(kAtlasStatusMessageHandler, "unavailable");
    web().postMessage(kAtlasStatusMessageHandler, "ready");
    EXPECT_TRUE(web().snapshots().empty());
    EXPECT_EQ(fresh->atlasStatus(), AtlasStatus::unavailable);
    EXPECT_TRUE(fresh->hasFirstFrameCover());
}

// A snapshot answer counts only for the load that asked for it. After loadPage starts a new load,
// answering snapshot 0 with an image or with an error changes nothing, and the cover is back.
TEST_F(AtlasViewTest, ASnapshotAnswerFromAnEarlierLoadIsDropped) {
    auto view = makeView();
    ASSERT_TRUE(web().completeLoad());
    web().postMessage(kAtlasStatusMessageHandler, "ready");
    view->loadPage();
    ASSERT_TRUE(web().answerSnapshot(0, std::make_shared<Image>(Size{24, 24})));
    EXPECT_EQ(view->atlasStatus(), std::nullopt);
    EXPECT_TRUE(view->hasFirstFrameCover());
    // Even a failed stale answer reports nothing.
    auto second = makeView();
    ASSERT_TRUE(web().completeLoad());
    web().postMessage(kAtlasStatusMessageHandler, "ready");
    second->loadPage();
    web().answerSnapshot(0, nullptr, PlatformError{"WebKitErrorDomain", 1, "no"});
    EXPECT_EQ(second->atlasStatus(), std::nullopt);

    // The new load takes its own snapshot.
    ASSERT_TRUE(web().completeLoad());
    web().postMessage(kAtlasStatusMessageHandler, "ready");
    ASSERT_EQ(web().snapshots().size(), 2u);
    web().answerSnapshot(1, std::make_shared<Image>(Size{24, 24}));
    EXPECT_EQ(second->atlasStatus(), AtlasStatus::ready);
}

// An answer counts as drawn only with an image and no error. The three other combinations each
// give unavailable and keep the cover.
TEST_F(AtlasViewTest, SnapshotsWithoutAnImageOrWithAnErrorAreUnavailable) {
    struct Case {
        bool image;
        bool error;
    };
    for (const auto& c : {Case{false, false}, Case{false, true}, Case{true, true}}) {
        auto view = makeView();
        ASSERT_TRUE(web().completeLoad());
        web().postMessage(kAtlasStatusMessageHandler, "ready");
        web().answerSnapshot(0, c.image ? std::make_shared<Image>(Size{24, 24}) : nullptr,
                             c.error ? std::optional<PlatformError>({"WebKitErrorDomain", 1, "no"}) : std::nullopt);
        EXPECT_EQ(view->atlasStatus(), AtlasStatus::unavailable) << c.image << c.error;
        EXPECT_TRUE(view->hasFirstFrameCover());
    }
}

// After the view is dropped, its web view may still answer a snapshot, post a message and end its
// process. None of these reaches the callback or the centre, and the view's event monitor is
// already gone.
TEST_F(AtlasViewTest, LateAnswersAndMessagesAfterTheViewIsGoneAreHarmless) {
    auto view = makeView();
    auto webView = webViews_.last();
    ASSERT_TRUE(webView->completeLoad());
    webView->postMessage(kAtlasStatusMessageHandler, "ready");
    view.reset();
    EXPECT_TRUE(webView->answerNextSnapshotWithImage());
    EXPECT_TRUE(webView->postMessage(kAtlasStatusMessageHandler, "unavailable"));
    webView->terminateContentProcess();
    loop_.runUntilIdle();
    EXPECT_TRUE(told_.empty());
    EXPECT_TRUE(settled_.empty());
    EXPECT_EQ(monitors_.count(), 0u);
}

// Which causes make a fresh, shown view unavailable. A -999 error in the URL error domain is a
// cancellation at either stage and not a failure, but the same code in another domain is a
// failure. Page messages count only when they come from the main frame and are exactly the text
// "unavailable". The cover stays in every case.
TEST_F(AtlasViewTest, FailureCauses) {
    struct Case {
        const char* what;
        std::function<void(FakeWebView&)> cause;
        bool unavailable;
    };
    const Case cases[] = {
        {"cancelled early", [](FakeWebView& w) { w.failProvisionalNavigation({kUrlErrorDomain, -999, "c"}); }, false},
        {"cancelled late", [](FakeWebView& w) { w.failNavigation({kUrlErrorDomain, -999, "c"}); }, false},
        {"other -999", [](FakeWebView& w) { w.failNavigation({"WebKitErrorDomain", -999, "c"}); }, true},
        {"early failure", [](FakeWebView& w) { w.failProvisionalNavigation({kUrlErrorDomain, -1009, "x"}); }, true},
        {"late failure", [](FakeWebView& w) { w.failNavigation({kUrlErrorDomain, -1001, "x"}); }, true},
        {"process ended", [](FakeWebView& w) { w.terminateContentProcess(); }, true},
        {"page says so", [](FakeWebView& w) { w.postMessage(kAtlasStatusMessageHandler, "unavailable"); }, true},
        {"inner frame", [](FakeWebView& w) { w.postMessage(kAtlasStatusMessageHandler, "unavailable", false); },
         false},
        {"not a text", [](FakeWebView& w) { w.postMessage(kAtlasStatusMessageHandler, {{"status", "unavailable"}}); },
         false},
        {"other text", [](FakeWebView& w) { w.postMessage(kAtlasStatusMessageHandler, "Unavailable"); }, false},
        {"policy refused", [](FakeWebView& w) { w.failProvisionalNavigation({"WebKitErrorDomain", 102, "i"}); },
         true},
    };
    for (const auto& c : cases) {
        auto view = makeView();
        c.cause(web());
        EXPECT_EQ(view->atlasStatus() == AtlasStatus::unavailable, c.unavailable) << c.what;
        // Only "ready" lifts the cover.
        EXPECT_TRUE(view->hasFirstFrameCover()) << c.what;
    }
}

// A "ready" from an inner frame asks for no snapshot, so it can never lead to a ready status.
TEST_F(AtlasViewTest, AnInnerFrameCannotSayReady) {
    auto view = makeView();
    ASSERT_TRUE(web().completeLoad());
    web().postMessage(kAtlasStatusMessageHandler, "ready", false);
    EXPECT_TRUE(web().snapshots().empty());
}

// A missing page, or one holding malformed UTF-8 text, is never loaded. The view is unavailable at
// once and still announces it settled on the next loop turn. The view from each round is destroyed
// at the end of that round.
TEST_F(AtlasViewTest, AMissingOrUnreadablePageIsUnavailableAndStillSettles) {
    for (const auto& bytes : {std::string(), std::string("<p>\xC0\xAF</p>"), std::string("<p>\xED\xA0\x80</p>"),
                              std::string("<p>\xF4\x90\x80\x80</p>"), std::string("<p>caf\xC3</p>")}) {
        if (bytes.empty()) {
            std::filesystem::remove(bundleDir_ / "Resources" / "ConnectionAtlas.html");
        } else {
            writePage(bytes);
        }
        // Clears what earlier rounds told and announced, so settled_ is expected to hold only this
        // round's view.
        forgetTold();
        auto view = makeView(WindowState::none);
        EXPECT_EQ(view->atlasStatus(), AtlasStatus::unavailable);
        EXPECT_TRUE(web().loads().empty());
        loop_.runUntilIdle();
        EXPECT_EQ(settled_, std::vector<const void*>{view.get()});
    }
    // Well-formed multi-byte text loads.
    writePage("<p>Zürich \xE2\x86\x92 \xF0\x9F\x8C\x8D</p>");
    auto view = makeView();
    EXPECT_EQ(web().loads().size(), 1u);
}

// Navigation is allowed only to the exact text about:blank. A fragment, a different case, another
// scheme or an empty URL is cancelled, and the answer is the same when the second argument is
// false.
TEST_F(AtlasViewTest, OnlyTheBlankPageMayBeNavigatedTo) {
    auto view = makeView();
    const std::pair<const char*, NavigationPolicy> cases[] = {
        {"about:blank", NavigationPolicy::allow},
        {"about:blank#top", NavigationPolicy::cancel},
        {"ABOUT:BLANK", NavigationPolicy::cancel},
        {"https://example.com/", NavigationPolicy::cancel},
        {"file:///etc/passwd", NavigationPolicy::cancel},
        {"", NavigationPolicy::cancel},
    };
    for (const auto& [url, policy] : cases) {
        EXPECT_EQ(web().navigate(url), policy) << url;
        EXPECT_EQ(web().navigate(url, false), policy) << url;
    }
}

TEST_F(AtlasViewTest, TheOpeningIsTheViewportBandFromTheTopEdge) {
    struct Case {
        bool flipped;
        double y;  // in the view's own coordinates
        bool inside;
    };
    // Band: 100 <= distance from top < 300, in a view 740 high.
    const Case cases[] = {
        {true, 100, true},    {true, 299.5, true},  {true, 300, false}, {true, 99.9, false},
        {true, 0, false},     {true, 740, false},   {false, 640, true}, {false, 440.5, true},
        {false, 440, false},  {false, 640.1, false}, {false, 740, false},
    };
    auto view = makeView();
    bringReady();
    view->setAtlasState(nlohmann::json{{"viewport", {{"top", 100}, {"height", 200}}}});
    for (const auto& c : cases) {
        view->setFlipped(c.flipped);
        EXPECT_EQ(view->containsOpeningAtLocalPoint({50, c.y}), c.inside) << c.flipped << " " << c.y;
    }
    view->setFlipped(false);
    // Outside the view's visible rectangle nothing is open.
    EXPECT_FALSE(view->containsOpeningAtLocalPoint({-1, 600}));
    EXPECT_FALSE(view->containsOpeningAtLocalPoint({420, 600}));
    // Narrowing the visible rectangle to 200 wide shuts x 300, while x 100 at the same height
    // stays open.
    view->setVisibleRect(Rect{0, 0, 200, 740});
    EXPECT_FALSE(view->containsOpeningAtLocalPoint({300, 600}));
    EXPECT_TRUE(view->containsOpeningAtLocalPoint({100, 600}));
}

// An opening needs all of these: the page drawn (ready), a viewport object with a height, visible
// not false or 0, and neither the view nor an ancestor hidden. A visible of 1 or any text still
// counts as shown. Where the opening is shut, hitTest returns none and not the web view.
TEST_F(AtlasViewTest, NoOpeningWhileHiddenCoveredOrWithoutViewport) {
    const nlohmann::json band = {{"top", 0}, {"height", 740}};
    struct Case {
        const char* what;
        nlohmann::json state;
        bool ready;
        bool hidden;
        bool ancestorHidden;
        bool open;
    };
    const Case cases[] = {
        {"open", {{"viewport", band}}, true, false, false, true},
        {"visible 1", {{"viewport", band}, {"visible", 1}}, true, false, false, true},
        {"visible text", {{"viewport", band}, {"visible", "no"}}, true, false, false, true},
        {"visible false", {{"viewport", band}, {"visible", false}}, true, false, false, false},
        {"visible 0", {{"viewport", band}, {"visible", 0}}, true, false, false, false},
        {"cover up", {{"viewport", band}}, false, false, false, false},
        {"no viewport", {{"visible", true}}, true, false, false, false},
        {"viewport array", {{"viewport", {0, 740}}}, true, false, false, false},
        {"no height", {{"viewport", {{"top", 0}}}}, true, false, false, false},
        {"hidden", {{"viewport", band}}, true, true, false, false},
        {"ancestor hidden", {{"viewport", band}}, true, false, true, false},
    };
    for (const auto& c : cases) {
        auto view = makeView();
        if (c.ready) bringReady();
        view->setAtlasState(c.state);
        view->setHidden(c.hidden);
        view->setAncestorHidden(c.ancestorHidden);
        EXPECT_EQ(view->containsOpeningAtLocalPoint({10, 370}), c.open) << c.what;
        EXPECT_EQ(view->hitTest({10, 370}), c.open ? HalvoConnectionAtlasView::HitTarget::webView
                                                   : HalvoConnectionAtlasView::HitTarget::none)
            << c.what;
    }
}

// hitTest takes points in the superview's coordinates. The frame starts at y 40 and is 700 high,
// so the view's top edge sits at 740 and the 100-point band ends at 640. Point 100 lies far below
// the band and 741 lies above the view.
TEST_F(AtlasViewTest, HitTestingUsesTheSuperviewsCoordinates) {
    auto view = makeView();
    view->setFrame({0, 40, 420, 700});  // 40 points above the window's bottom edge
    bringReady();
    view->setAtlasState(nlohmann::json{{"viewport", {{"top", 0}, {"height", 100}}}});
    // The band is the top 100 points of the view: window y in (640, 740].
    EXPECT_EQ(view->hitTest({10, 700}), HalvoConnectionAtlasView::HitTarget::webView);
    EXPECT_EQ(view->hitTest({10, 640}), HalvoConnectionAtlasView::HitTarget::none);
    EXPECT_EQ(view->hitTest({10, 100}), HalvoConnectionAtlasView::HitTarget::none);
    EXPECT_EQ(view->hitTest({10, 741}), HalvoConnectionAtlasView::HitTarget::none);
}

// Starts each zoom test from a ready view in the visible window, whose opening is the top half of
// its 740-point height. It remembers how many page calls exist, so zooms() ignores the earlier
// state pushes.
class AtlasZoomTest : public AtlasViewTest {
protected:
    void SetUp() override {
        view_ = makeView();
        bringReady();
        // The band is the top half of the view: window y above 370.
        view_->setAtlasState(nlohmann::json{{"viewport", {{"top", 0}, {"height", 370}}}});
        callsBefore_ = web().calls().size();
    }

    // Builds a scroll at window point (30, 640). That is 740 - 640 = 100 points from the top,
    // inside the 370-point band.
    InputEvent scroll(double delta, bool precise, EventPhase momentum = EventPhase::none) const {
        InputEvent e;
        e.type = InputEventType::scrollWheel;
        e.window = window_.get();
        e.locationInWindow = {30, 640};
        e.scrollingDeltaY = delta;
        e.hasPreciseScrollingDeltas = precise;
        e.momentumPhase = momentum;
        return e;
    }

    // The zoom calls made since SetUp, as their arguments (state pushes aside).
    std::vector<nlohmann::json> zooms() {
        std::vector<nlohmann::json> out;
        for (std::size_t i = callsBefore_; i < web().calls().size(); ++i) {
            // Other calls, such as state pushes, are skipped by their function text.
            if (web().calls()[i].call.functionBody != "window.zoomAtlas?.(amount, x, y)") continue;
            EXPECT_EQ(web().calls()[i].call.world, ContentWorld::page);
            out.push_back(nlohmann::json::parse(web().calls()[i].argumentsJson));
        }
        return out;
    }

    std::shared_ptr<HalvoConnectionAtlasView> view_;
    std::size_t callsBefore_ = 0;
};

TEST_F(AtlasZoomTest, ScrollsAndPinchesInsideTheOpeningZoomThePage) {
    // dispatch returns false for an event the view takes and true for one it passes on.
    EXPECT_FALSE(monitors_.dispatch(scroll(10, true)));
    EXPECT_FALSE(monitors_.dispatch(scroll(1, false)));
    EXPECT_FALSE(monitors_.dispatch(scroll(-2, false)));
    InputEvent pinch = scroll(0, true);
    pinch.type = InputEventType::magnify;
    pinch.magnification = -0.25;
    EXPECT_FALSE(monitors_.dispatch(pinch));

    // Each event taken becomes one zoom call. A precise delta of 10 and a line delta of 1 both
    // give 0.12, a line delta of -2 gives -0.24, and a pinch passes its magnification of -0.25
    // through unchanged.
    const auto calls = zooms();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_DOUBLE_EQ(calls[0]["amount"].get<double>(), 0.12);
    EXPECT_DOUBLE_EQ(calls[1]["amount"].get<double>(), 0.12);
    EXPECT_DOUBLE_EQ(calls[2]["amount"].get<double>(), -0.24);
    EXPECT_DOUBLE_EQ(calls[3]["amount"].get<double>(), -0.25);
    // x as given, y as the distance from the top edge.
    EXPECT_DOUBLE_EQ(calls[0]["x"].get<double>(), 30);
    EXPECT_DOUBLE_EQ(calls[0]["y"].get<double>(), 100);
}

// Scrolls in any momentum phase are taken as well, so they reach nothing else, yet none of them
// zooms.
TEST_F(AtlasZoomTest, MomentumIsSwallowedWithoutZoom) {
    for (auto phase : {EventPhase::began, EventPhase::changed, EventPhase::ended})
        EXPECT_FALSE(monitors_.dispatch(scroll(5, true, phase)));
    EXPECT_TRUE(zooms().empty());
}

// Events pass on when the point lies below the band, when they belong to another window, or when
// the state hides the atlas. None of them zooms.
TEST_F(AtlasZoomTest, EventsOutsideTheOpeningOrForOtherWindowsPassOn) {
    InputEvent below = scroll(10, true);
    below.locationInWindow = {30, 100};
    EXPECT_TRUE(monitors_.dispatch(below));
    InputEvent elsewhere = scroll(10, true);
    int otherWindow = 0;
    elsewhere.window = &otherWindow;
    EXPECT_TRUE(monitors_.dispatch(elsewhere));
    view_->setAtlasState(nlohmann::json{{"viewport", {{"top", 0}, {"height", 370}}}, {"visible", false}});
    EXPECT_TRUE(monitors_.dispatch(scroll(10, true)));
    EXPECT_TRUE(zooms().empty());
}

// A view in a window holds one monitor. Moving the view to another window keeps one monitor, which
// now takes that window's events. Leaving every window removes it, coming back adds it, and
// destroying the view removes it.
TEST_F(AtlasZoomTest, TheMonitorFollowsTheViewsWindow) {
    ASSERT_EQ(monitors_.count(), 1u);
    EXPECT_EQ(monitors_.maskOf(ObserverToken{1}), (std::uint64_t{1} << 22) | (std::uint64_t{1} << 30));

    auto otherWindow = Window::make({420, 740});
    otherWindow->makeKeyAndOrderFront();
    view_->moveToWindow(std::make_shared<AppKitAtlasViewWindow>(otherWindow));
    EXPECT_EQ(monitors_.count(), 1u);
    EXPECT_TRUE(monitors_.dispatch(scroll(10, true)));  // the old window's events pass on
    InputEvent there = scroll(10, true);
    there.window = otherWindow.get();
    EXPECT_FALSE(monitors_.dispatch(there));

    view_->moveToWindow(nullptr);
    EXPECT_EQ(monitors_.count(), 0u);
    view_->moveToWindow(atlasWindow_);
    EXPECT_EQ(monitors_.count(), 1u);
    view_.reset();
    EXPECT_EQ(monitors_.count(), 0u);
}

// zoomBy sends the amount and the point as given. On a flipped view the point is already a
// distance from the top, so (12, 34) reaches the page unchanged.
TEST_F(AtlasZoomTest, ZoomFromAFlippedView) {
    view_->setFlipped(true);
    view_->zoomBy(0.5, {12, 34});
    const auto calls = zooms();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (nlohmann::json{{"amount", 0.5}, {"x", 12.0}, {"y", 34.0}}));
}

// Hiding the atlas clears keyboard focus only when the web view or one of its inner responders is
// focused and visible changes from true to false. Focus elsewhere, a state that stays shown, or
// one that was already hidden leaves focus where it is.
TEST_F(AtlasViewTest, HidingTheAtlasTakesKeyboardFocusFromThePage) {
    auto view = makeView();
    bringReady();
    int inner = 0, elsewhere = 0;
    web().setInnerResponders({&inner});
    struct Case {
        const void* focused;
        nlohmann::json before, after;
        bool cleared;
    };
    const nlohmann::json shown = {{"visible", true}}, hidden = {{"visible", false}};
    const Case cases[] = {
        {static_cast<const WebView*>(webViews_.last().get()), shown, hidden, true},
        {&inner, shown, hidden, true},
        {&elsewhere, shown, hidden, false},
        {&inner, shown, shown, false},
        {&inner, hidden, hidden, false},
    };
    for (const auto& c : cases) {
        view->setAtlasState(c.before);
        atlasWindow_->makeFirstResponder(c.focused);
        view->setAtlasState(c.after);
        EXPECT_EQ(atlasWindow_->firstResponder(), c.cleared ? nullptr : c.focused);
    }
}

// The web view is exposed to accessibility only once the page is ready and while the state does
// not hide the atlas.
TEST_F(AtlasViewTest, AccessibilityChildrenOnlyWhenShownAndDrawn) {
    auto view = makeView();
    EXPECT_TRUE(view->accessibilityChildren().empty());
    bringReady();
    const WebView* webView = webViews_.last().get();
    EXPECT_EQ(view->accessibilityChildren(), std::vector<const void*>{webView});
    view->setAtlasState(nlohmann::json{{"visible", false}});
    EXPECT_TRUE(view->accessibilityChildren().empty());
}

// A null state pushes nothing. Each later state set after the load pushes one call with the newest
// value. After loadPage, a new state waits until the new page has finished loading.
TEST_F(AtlasViewTest, StateIsPushedOnlyOnceThePageFinished) {
    auto view = makeView();
    view->setAtlasState(std::nullopt);
    ASSERT_TRUE(web().completeLoad());
    EXPECT_TRUE(web().calls().empty());  // nothing to push
    view->setAtlasState(nlohmann::json{{"a", 1}});
    view->setAtlasState(nlohmann::json{{"a", 2}});
    ASSERT_EQ(web().calls().size(), 2u);
    EXPECT_EQ(web().calls()[1].argumentsJson, R"({"state":{"a":2}})");
    // A reload starts without state until the new page finished.
    view->loadPage();
    view->setAtlasState(nlohmann::json{{"a", 3}});
    EXPECT_EQ(web().calls().size(), 2u);
}

}  // namespace
}  // namespace halvo
