// The interface script in the real engine: fixture bundles built with the
// bridge package run against fake modules, off screen.
#include "Platform/ScriptHost/WebKitScriptEngine.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/ScriptHost/tests/ScriptBridgeFakes.h"
#include "Platform/WebKit/tests/DisplayTesting.h"
#include "Platform/WebKit/tests/FullLeakStacks.h"

namespace halvo {
namespace {

using testing::FakeEmitter;
using testing::FakeModule;

std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(HALVO_UI_FIXTURE_DIR) / (name + ".jsbundle");
}

class Heard final : public ScriptEngineObserver {
public:
    std::vector<std::string> problems;
    std::vector<std::string> console;
    std::vector<std::optional<bridge::Rect>> layouts;
    void scriptProblem(const std::string& sentence) override { problems.push_back(sentence); }
    void scriptConsole(const std::string& line) override { console.push_back(line); }
    void scriptViewLayout(ScriptView&, std::optional<bridge::Rect> rect) override { layouts.push_back(rect); }
};

class WebKitScriptEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testing::webEngineUnavailable()) GTEST_SKIP() << *why;
        fresh();
    }
    void TearDown() override { finish(); }

    // A new host, root view and engine observer.
    void fresh() {
        host_ = std::make_unique<ScriptHost>(loop_);
        testing::registerFakes(*host_);
        host_->start();
        root_ = std::make_shared<ScriptRootView>("HalvoVPN", loop_);
        heard_ = std::make_shared<Heard>();
        contentPosts_ = 0;
        contentToken_ = NotificationCenter::defaultCenter().addObserver(
            kContentDidAppearNotification, root_.get(), [this](const Notification&) { ++contentPosts_; });
    }
    void finish() {
        NotificationCenter::defaultCenter().removeObserver(contentToken_);
        engine_.reset();
        if (window_) gtk_widget_destroy(window_);
        window_ = nullptr;
        if (host_) host_->invalidate();
        host_.reset();
    }

    void start(std::optional<std::filesystem::path> bundle) {
        ScriptEngineOptions options;
        options.bundle = std::move(bundle);
        engine_ = WebKitScriptEngine::make(*host_, root_, options, heard_, loop_);
        ASSERT_TRUE(engine_);
        // Laid out as in the application's window.
        window_ = gtk_offscreen_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window_), 420, 740);
        gtk_container_add(GTK_CONTAINER(window_), engine_->widget());
        gtk_widget_show_all(window_);
        engine_->start();
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return loop_.runUntil(done, limit);
    }
    bool reported(const std::string& key) const { return FakeModule::last && FakeModule::last->reports.count(key); }
    ScriptValue report(const std::string& key) const { return FakeModule::last->reports.at(key); }
    // The page ran to its end: the shell's last script has run and the
    // script's first render had its turn.
    void waitUntilPageRan() {
        std::optional<std::string> state;
        waitFor([&] {
            engine_->evaluateForTesting("document.readyState", [&](std::optional<std::string> s) { state = s; });
            loop_.runUntil([&] { return state.has_value(); }, std::chrono::seconds(2));
            return state && *state == "\"complete\"";
        });
        loop_.runUntil([] { return false; }, std::chrono::milliseconds(1500));
    }

    MainLoop loop_{MainLoop::Mode::real};
    ScopedMainLoop installed_{loop_};
    std::unique_ptr<ScriptHost> host_;
    std::shared_ptr<ScriptRootView> root_;
    std::shared_ptr<Heard> heard_;
    std::shared_ptr<WebKitScriptEngine> engine_;
    GtkWidget* window_ = nullptr;
    ObserverToken contentToken_{};
    int contentPosts_ = 0;
};

TEST_F(WebKitScriptEngineTest, EveryBridgeFacilityReachesTheScript) {
    if (!std::filesystem::exists(fixture("bridge-exercise"))) GTEST_SKIP() << "fixture bundles are not built";
    start(fixture("bridge-exercise"));
    ASSERT_TRUE(waitFor([&] { return reported("done"); })) << ::testing::PrintToString(heard_->problems);

    EXPECT_EQ(report("echo"), (ScriptValue{{"a", {1, "x", nullptr, true}}, {"n", 2.5}}));
    const auto rejection = report("reject");
    EXPECT_EQ(rejection["code"], "E_FAKE");
    EXPECT_EQ(rejection["message"], "it failed");
    EXPECT_EQ(rejection["domain"], "FakeDomain");
    EXPECT_EQ(rejection["userInfo"]["why"], "testing");
    EXPECT_EQ(report("thread"), 7);
    EXPECT_EQ(report("events"), ScriptValue::array({{{"n", 2}}})) << "no event without a listener";
    EXPECT_EQ(report("eventsAfterRemove"), ScriptValue::array({{{"n", 2}}}));
    ASSERT_TRUE(waitFor([&] { return reported("atlasStatus"); }));
    EXPECT_EQ(report("atlasStatus"), (ScriptValue{{"status", "ready"}}));
    ASSERT_EQ(testing::FakeAtlasManager::made.size(), 1u);
    auto atlas = testing::FakeAtlasManager::made[0].lock();
    ASSERT_TRUE(atlas);
    EXPECT_EQ(atlas->state["marker"], "fixture");

    // The element's rectangle, as the page laid it out.
    ASSERT_TRUE(waitFor([&] { return !heard_->layouts.empty() && heard_->layouts.back(); }));
    const auto rect = *heard_->layouts.back();
    EXPECT_NEAR(rect.x, 20, 1);
    EXPECT_NEAR(rect.y, 120, 1);
    EXPECT_NEAR(rect.width, 240, 1);
    EXPECT_NEAR(rect.height, 160, 1);

    EXPECT_EQ(contentPosts_, 1) << "once per root view, after its first child mounted";
    EXPECT_EQ(FakeEmitter::last->observing, (std::vector<std::string>{"start", "stop", "start"}));
    host_->invalidate();
    EXPECT_EQ(FakeEmitter::last->observing, (std::vector<std::string>{"start", "stop", "start", "stop"}))
        << "teardown stops observing while a listener remains";
    EXPECT_TRUE(heard_->problems.empty()) << ::testing::PrintToString(heard_->problems);
}

struct BadBundle {
    const char* name;
    // In what the person reads on standard error.
    const char* cause;
    // The bundle's oversized or deep call must come back rejected.
    bool rejectedCall = false;
};

TEST_F(WebKitScriptEngineTest, BadBundlesLeaveTheCoverUpAndSayWhy) {
    if (!std::filesystem::exists(fixture("throws"))) GTEST_SKIP() << "fixture bundles are not built";
    const std::vector<BadBundle> cases = {
        {"missing", "main.jsbundle is missing"},
        {"syntax-error", "failed while starting"},
        {"throws", "fixture throws while loading"},
        {"never-registers", "registers no application named \"HalvoVPN\""},
        {"renders-nothing", "showed nothing"},
        {"oversized-message", "showed nothing", true},
        {"deep-nesting", "showed nothing", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        finish();
        fresh();
        start(std::string(c.name) == "missing" ? std::nullopt : std::optional(fixture(c.name)));
        if (c.rejectedCall) {
            ASSERT_TRUE(waitFor([&] { return reported("rejected"); }));
        }
        // A cause the engine finds comes on its own; one it cannot see (a
        // script that runs but draws nothing) only shows once the page ran.
        const bool causeReported = std::string(c.cause) != "showed nothing";
        if (causeReported) {
            ASSERT_TRUE(waitFor([&] { return engine_->problemReported(); }));
        }
        waitUntilPageRan();
        EXPECT_EQ(contentPosts_, 0) << "nothing was drawn, so the cover stays";
        const std::string why = engine_->problemReported() ? heard_->problems.front() : engine_->stallReason();
        EXPECT_NE(why.find(c.cause), std::string::npos) << why;
        EXPECT_LE(heard_->problems.size(), 1u) << "the cause is told once: " << ::testing::PrintToString(heard_->problems);
        if (c.rejectedCall) {
            EXPECT_EQ(report("rejected")["code"], "call_failed");
        }
    }
}

TEST_F(WebKitScriptEngineTest, AWebProcessThatEndsIsToldAndTheInterfaceComesBack) {
    if (!std::filesystem::exists(fixture("swap-app"))) GTEST_SKIP() << "fixture bundles are not built";
    start(fixture("swap-app"));
    ASSERT_TRUE(waitFor([&] { return engine_->bridge()->hasMounted(); }));
    engine_->terminateWebProcessForTesting();
    ASSERT_TRUE(waitFor([&] { return engine_->loads() == 2 && engine_->bridge()->hasMounted(); }));
    ASSERT_EQ(heard_->problems.size(), 1u);
    EXPECT_NE(heard_->problems[0].find("web process"), std::string::npos) << heard_->problems[0];
}

TEST_F(WebKitScriptEngineTest, ThePageStaysInsideItsBundle) {
    if (!std::filesystem::exists(fixture("swap-app"))) GTEST_SKIP() << "fixture bundles are not built";
    start(fixture("swap-app"));
    ASSERT_TRUE(waitFor([&] { return engine_->bridge()->hasMounted(); }));
    // Started here, read back once done (a promise is not a value the
    // evaluation hands back).
    std::optional<std::string> started;
    engine_->evaluateForTesting(R"JS(
        (() => {
          const read = async (url) => { try { return (await fetch(url)).ok; } catch (e) { return false; } };
          window.open("https://example.invalid/");
          location.href = "https://example.invalid/";
          Promise.all([read("halvo://app/main.jsbundle"), read("file:///etc/hostname"),
                       read("halvo://app/%2E%2E/Info.json")]).then((r) => { window.__fetched = JSON.stringify(r); });
          return 1;
        })())JS",
                                [&](std::optional<std::string> a) { started = a; });
    ASSERT_TRUE(waitFor([&] { return started.has_value(); }));
    std::optional<std::string> answer;
    ASSERT_TRUE(waitFor([&] {
        std::optional<std::string> read;
        engine_->evaluateForTesting("window.__fetched || ''", [&](std::optional<std::string> a) { read = a; });
        loop_.runUntil([&] { return read.has_value(); }, std::chrono::seconds(2));
        if (read && *read != "\"\"") answer = read;
        return answer.has_value();
    }));
    EXPECT_EQ(*answer, "\"[true,false,false]\"");
    loop_.runUntil([] { return false; }, std::chrono::milliseconds(500));
    std::optional<std::string> where;
    engine_->evaluateForTesting("location.href", [&](std::optional<std::string> a) { where = a; });
    ASSERT_TRUE(waitFor([&] { return where.has_value(); }));
    EXPECT_EQ(*where, "\"halvo://app/index.html\"");
    EXPECT_EQ(engine_->loads(), 1);
}

}  // namespace
}  // namespace halvo
