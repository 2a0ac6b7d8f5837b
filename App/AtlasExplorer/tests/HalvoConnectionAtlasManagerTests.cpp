/*
 * Tests the view manager that makes the connection atlas view available to the script host. The
 * tests cover the properties it exports and their type names, and how a view created by a script
 * takes state and reports its status back through the host's observer. They also cover how views
 * ask the desktop host whether the app is closing and hear when its window is shown again. Each
 * test runs in a fixture that installs a virtual-clock main loop, its own application and desktop
 * host as the shared ones, a temporary bundle holding the atlas page, and fake web views. The
 * fixture restores the previous shared objects when the test ends.
 */
#include "App/AtlasExplorer/HalvoConnectionAtlasManager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "App/AtlasExplorer/AppKitAtlasViewWindow.h"
#include "App/Connection/HalvoDesktopHost.h"
#include "Platform/AppKit/Application.h"
#include "Platform/ScriptHost/ScriptHost.h"
#include "Platform/WebKit/tests/FakeWebView.h"

namespace halvo {
namespace {

// Turns every view event the host forwards into one string of tag, property name and the body's
// JSON dump, so a test can compare everything the script would have heard with a single vector.
class RecordingObserver : public ScriptHostObserver {
public:
    void viewEvent(ScriptViewTag tag, const std::string& property, const ScriptValue& body) override {
        heard.push_back(std::to_string(tag) + " " + property + " " + body.dump());
    }
    std::vector<std::string> heard;
};

// A bundle of our own holding the atlas page.
class PageBundle {
public:
    // The directory name holds the process id and the current test's name, so separate processes
    // and separate tests never write into the same bundle. It reads the current test's info, so it
    // can only be built while a test runs.
    PageBundle() {
        dir_ = std::filesystem::temp_directory_path() /
               ("halvo-atlasmanager-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_ / "Resources");
        std::ofstream(dir_ / "Resources" / "ConnectionAtlas.html") << "<p>atlas</p>";
    }
    // Removes the whole directory, including the page, when the fixture member goes away.
    ~PageBundle() { std::filesystem::remove_all(dir_); }
    [[nodiscard]] const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
};

class AtlasManagerTest : public ::testing::Test {
protected:
    // Member order matters here. installed_ needs loop_ to be built first. previousApp_ is filled
    // from setSharedForTesting, which returns the application it replaces. The desktop host is
    // swapped the same way in the body, so the destructor can put both back.
    AtlasManagerTest() : installed_(loop_), previousApp_(Application::setSharedForTesting(&app_)) {
        previousHost_ = HalvoDesktopHost::setSharedForTesting(&desktop_);
        host_.setObserver(observer_);
    }
    // Invalidates the host and drains the loop before restoring the shared objects, so any work
    // the host queued still runs against this fixture's application and desktop host.
    ~AtlasManagerTest() override {
        host_.invalidate();
        loop_.runUntilIdle();
        HalvoDesktopHost::setSharedForTesting(previousHost_);
        Application::setSharedForTesting(previousApp_);
    }

    // Views over fake web views and the test's bundle; the rest is the
    // process's own (default centre, desktop host).
    HalvoConnectionAtlasView::Environment environment() {
        // Leaves isClosing and the notification centre unset, so these views fall back to the
        // defaults; tests that need the closing state go through desktop_.
        HalvoConnectionAtlasView::Environment environment;
        environment.makeWebView = webViews_.factory();
        environment.bundle = &bundle_;
        environment.loop = &loop_;
        environment.eventMonitors = &monitors_;
        return environment;
    }

    std::shared_ptr<HalvoConnectionAtlasView> atlasView(ScriptViewTag tag) {
        return std::dynamic_pointer_cast<HalvoConnectionAtlasView>(host_.view(tag));
    }

    // Returns the fake web view made most recently, so a test that makes several views must act on
    // each one before making the next.
    FakeWebView& web() { return *webViews_.last(); }

    // Declared first so that it outlives the host, the views and everything else that posts work
    // to it.
    MainLoop loop_{MainLoop::Mode::virtualClock};
    ScopedMainLoop installed_;
    Application app_;
    Application* previousApp_;
    HalvoDesktopHost desktop_;
    HalvoDesktopHost* previousHost_ = nullptr;
    PageBundle pageBundle_;
    // Built from pageBundle_'s path, so pageBundle_ must be declared before it.
    Bundle bundle_{pageBundle_.path()};
    LocalEventMonitors monitors_;
    FakeWebViewFactory webViews_;
    // Runs on the fixture's loop. Its observer is attached in the constructor body, after every
    // member, including observer_, has been initialised.
    ScriptHost host_{loop_};
    std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
};

// Checks the exported interface: the module name, the two properties with their bridge type names,
// and no property under a name that is not exported. It also checks that each call to view() makes
// a new view that starts with an empty frame.
TEST_F(AtlasManagerTest, ExportsTheViewAndItsTwoProperties) {
    HalvoConnectionAtlasManager manager(environment());
    EXPECT_EQ(HalvoConnectionAtlasManager::moduleName(), "HalvoConnectionAtlas");
    ASSERT_TRUE(manager.propConfig("atlasState"));
    EXPECT_EQ(viewPropertyTypeName(*manager.propConfig("atlasState")), "NSDictionary");
    ASSERT_TRUE(manager.propConfig("onAtlasStatus"));
    EXPECT_EQ(viewPropertyTypeName(*manager.propConfig("onAtlasStatus")), "RCTDirectEventBlock");
    EXPECT_FALSE(manager.propConfig("atlas"));

    auto view = std::dynamic_pointer_cast<HalvoConnectionAtlasView>(manager.view());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->frame(), (Rect{0, 0, 0, 0}));
    EXPECT_NE(manager.view(), manager.view());  // one view per use
}

// Drives the whole script path: a registered factory, a view created by module name, state set
// through updateView, and the status relayed through the observer.
TEST_F(AtlasManagerTest, TheScriptSetsStateAndHearsTheStatus) {
    host_.registerViewManager(std::string(HalvoConnectionAtlasManager::moduleName()),
                              [this] { return std::make_shared<HalvoConnectionAtlasManager>(environment()); });
    host_.start();
    auto tag = host_.createView("HalvoConnectionAtlas");
    ASSERT_TRUE(tag);
    auto view = atlasView(*tag);
    ASSERT_NE(view, nullptr);

    // This state reaches the page only once completeLoad runs, as the single call's state
    // argument. The script hears "ready" only after the snapshot is answered and the loop has run.
    const ScriptValue state = {{"visible", true}, {"viewport", {{"top", 0}, {"height", 300}}}};
    ASSERT_TRUE(host_.updateView(*tag, {{"atlasState", state}, {"onAtlasStatus", true}}));
    EXPECT_EQ(view->atlasState(), state);

    ASSERT_TRUE(web().completeLoad());
    ASSERT_EQ(web().calls().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(web().calls()[0].argumentsJson)["state"], state);
    web().postMessage(kAtlasStatusMessageHandler, "ready");
    web().answerNextSnapshotWithImage();
    loop_.runUntilIdle();
    EXPECT_EQ(observer_->heard, std::vector<std::string>{std::to_string(*tag) + R"( onAtlasStatus {"status":"ready"})"});

    // A state that is not a dictionary is refused and the old one stays.
    EXPECT_FALSE(host_.updateView(*tag, {{"atlasState", ScriptValue::array({1})}}));
    EXPECT_EQ(view->atlasState(), state);
    // A null state is accepted and clears the stored state, where the array above was refused.
    ASSERT_TRUE(host_.updateView(*tag, {{"atlasState", nullptr}}));
    EXPECT_EQ(view->atlasState(), std::nullopt);

    // A cleared callback hears nothing; one set again hears the known status at once.
    ASSERT_TRUE(host_.updateView(*tag, {{"onAtlasStatus", false}}));
    // The reload fails with a policy-style error while the callback is cleared. The status becomes
    // unavailable at once, but the observer still holds only the earlier ready entry.
    view->loadPage();
    web().failProvisionalNavigation({"WebKitErrorDomain", 102, "gone"});
    EXPECT_EQ(view->atlasStatus(), AtlasStatus::unavailable);
    loop_.runUntilIdle();
    EXPECT_EQ(observer_->heard.size(), 1u);
    // Setting the callback again delivers the unavailable status already known, as the second
    // entry, once the loop runs.
    ASSERT_TRUE(host_.updateView(*tag, {{"onAtlasStatus", true}}));
    loop_.runUntilIdle();
    ASSERT_EQ(observer_->heard.size(), 2u);
    EXPECT_EQ(observer_->heard[1], std::to_string(*tag) + R"( onAtlasStatus {"status":"unavailable"})");
}

// Registers the manager type with its default environment, so the view reads its page from the
// main bundle pointed at the test's directory. It also announces on the default centre. The status
// ends unavailable, yet the settle notification still fires once with this view as its object.
TEST_F(AtlasManagerTest, WithTheSystemWebViewTheStartUpCoverStillSettles) {
    Bundle::setMainForTesting(pageBundle_.path());
    std::vector<const void*> settled;
    ScopedObservation observation(NotificationCenter::defaultCenter(),
                                  NotificationCenter::defaultCenter().addObserver(
                                      kAtlasDidSettleNotification, nullptr,
                                      [&](const Notification& n) { settled.push_back(n.object); }));
    host_.registerViewManager<HalvoConnectionAtlasManager>();
    host_.start();
    auto tag = host_.createView("HalvoConnectionAtlas");
    ASSERT_TRUE(tag);
    ASSERT_TRUE(host_.updateView(*tag, {{"onAtlasStatus", true}}));
    loop_.runUntilIdle();
    // Reset only after the loop has run, so every step that may read the main bundle sees the
    // test's directory.
    Bundle::setMainForTesting(std::nullopt);

    EXPECT_EQ(observer_->heard, std::vector<std::string>{std::to_string(*tag) + R"( onAtlasStatus {"status":"unavailable"})"});
    EXPECT_EQ(settled, std::vector<const void*>{host_.view(*tag).get()});
}

// With the desktop host quitting, the end of the content process sets no status. Instead it marks
// the view to reload when it is shown next, as in the deferred rows of the status table.
TEST_F(AtlasManagerTest, ViewsAskTheDesktopHostWhetherItIsClosing) {
    auto window = Window::make({420, 740});
    window->makeKeyAndOrderFront();
    auto view = HalvoConnectionAtlasView::make({0, 0, 420, 740}, environment());
    view->moveToWindow(std::make_shared<AppKitAtlasViewWindow>(window));
    desktop_.setQuitting(true);
    web().terminateContentProcess();
    EXPECT_EQ(view->atlasStatus(), std::nullopt);
    EXPECT_TRUE(view->reloadOnShow());
}

// Miniaturising and then failing navigation defers the status. desktop_.showWindow must deliver
// the show signal the view reloads on: afterwards exactly one more load exists, and the load
// generation is 2.
TEST_F(AtlasManagerTest, ShowingTheWindowThroughTheDesktopHostReloadsOnce) {
    auto window = Window::make({420, 740});
    app_.addWindow(window);
    desktop_.setWindow(window);
    window->makeKeyAndOrderFront();
    auto view = HalvoConnectionAtlasView::make({0, 0, 420, 740}, environment());
    view->moveToWindow(std::make_shared<AppKitAtlasViewWindow>(window));
    window->miniaturize();
    web().failNavigation({"WebKitErrorDomain", 102, "gone"});
    ASSERT_TRUE(view->reloadOnShow());

    desktop_.showWindow();
    EXPECT_FALSE(view->reloadOnShow());
    EXPECT_EQ(web().loads().size(), 2u);
    EXPECT_EQ(view->loadGeneration(), 2u);
}

}  // namespace
}  // namespace halvo
