// The interface script in the real engine: fixture bundles built with the
// bridge package run against fake modules, off screen.
#include "Platform/ScriptHost/WebKitScriptEngine.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/UniqueFd.h"
#include "Platform/ScriptHost/tests/ScriptBridgeFakes.h"
#include "Platform/Sockets/tests/NetworkNamespace.h"
#include "Platform/WebKit/tests/DisplayTesting.h"
#include "Platform/WebKit/tests/FullLeakStacks.h"

namespace halvo {
namespace {

using testing::FakeEmitter;
using testing::FakeModule;

// Joins the fixture name to the build's fixture folder, so fixture("throws") gives
// <HALVO_UI_FIXTURE_DIR>/throws.jsbundle; whether the file exists is left to the caller.
std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(HALVO_UI_FIXTURE_DIR) / (name + ".jsbundle");
}

// A folder of the test's own, for bundles written here and what may stand
// in their place.
class ScratchFolder {
public:
    ScratchFolder() {
        // Counts the folders made in this process; with the process id it keeps two folders apart,
        // as in halvo-engine-4242-1 and halvo-engine-4242-2 for process 4242.
        static int made = 0;
        dir_ = std::filesystem::temp_directory_path() /
               ("halvo-engine-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
        // Clears whatever an earlier process with the same id and count left there before the
        // folder is made anew.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    // Removes the folder with everything the test put in it, pipes and links included.
    ~ScratchFolder() { std::filesystem::remove_all(dir_); }
    // Not copyable, so only one object ever removes the folder.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    // Only joins the name to the folder; nothing is created.
    [[nodiscard]] std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    // main.jsbundle holding `script`.
    [[nodiscard]] std::filesystem::path bundle(const std::string& script) const {
        // The temporary stream closes at the end of this statement, so the whole script is on disk
        // before the path is handed back; a second call writes over the first bundle.
        std::ofstream(dir_ / "main.jsbundle") << script;
        return dir_ / "main.jsbundle";
    }

private:
    std::filesystem::path dir_;
};

// A bundle without the bridge package: it runs `onRun` (JavaScript) when the
// shell starts it, after telling the host it drew.
std::string handWrittenBundle(const std::string& onRun) {
    // `onRun` is pasted into the body of `run`, so its `var`s are local to that call and the
    // closures it makes keep them alive; it runs only after the root text is set and 'mounted' is
    // posted.
    return "window.__halvoBridge = { run: function () {\n"
           "  document.getElementById('root').textContent = 'drawn';\n"
           "  window.__halvoPost({ t: 'mounted' });\n" +
           onRun + "\n} };\n";
}

// Keeps every observer callback in arrival order, so a test can count what was told and read it
// back.
class Heard final : public ScriptEngineObserver {
public:
    std::vector<std::string> problems;
    std::vector<std::string> console;
    // An empty entry is a layout that came with no rectangle.
    std::vector<std::optional<bridge::Rect>> layouts;
    void scriptProblem(const std::string& sentence) override { problems.push_back(sentence); }
    void scriptConsole(const std::string& line) override { console.push_back(line); }
    void scriptViewLayout(ScriptView&, std::optional<bridge::Rect> rect) override { layouts.push_back(rect); }
};

class WebKitScriptEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped, not failed, where no web engine can run, before anything is built.
        if (auto why = testing::webEngineUnavailable()) GTEST_SKIP() << *why;
        fresh();
    }
    void TearDown() override { finish(); }

    // A new host, root view and engine observer.
    void fresh() {
        // The fakes are registered before the host starts, so the bundle finds them from its first
        // call.
        host_ = std::make_unique<ScriptHost>(loop_);
        testing::registerFakes(*host_);
        host_->start();
        // The root view's name is the application name a bundle must register; the never-registers
        // case looks for it in the message.
        root_ = std::make_shared<ScriptRootView>("HalvoVPN", loop_);
        heard_ = std::make_shared<Heard>();
        // Reset here because fresh runs again between the cases of a test.
        contentPosts_ = 0;
        // Counts only the notifications whose object is this root view, so posts from other views
        // never reach the counter.
        contentToken_ = NotificationCenter::defaultCenter().addObserver(
            kContentDidAppearNotification, root_.get(), [this](const Notification&) { ++contentPosts_; });
    }
    // Removes the observer first so no late post reaches a fixture that is going away, drops the
    // engine before its widget's window is destroyed, and invalidates the host last; the pointers
    // are cleared, so a later call skips the window and host.
    void finish() {
        NotificationCenter::defaultCenter().removeObserver(contentToken_);
        engine_.reset();
        if (window_) gtk_widget_destroy(window_);
        window_ = nullptr;
        if (host_) host_->invalidate();
        host_.reset();
    }

    // No path means no bundle was given, as in the missing case.
    void start(std::optional<std::filesystem::path> bundle) {
        ScriptEngineOptions options;
        options.bundle = std::move(bundle);
        start(std::move(options));
    }
    void start(ScriptEngineOptions options) {
        // On failure ASSERT_TRUE returns from this helper only, and the test stops at the next use
        // of engine_.
        engine_ = WebKitScriptEngine::make(*host_, root_, std::move(options), heard_, loop_);
        ASSERT_TRUE(engine_);
        // Laid out as in the application's window.
        window_ = gtk_offscreen_window_new();
        // 420 by 740 is the size the layout test's rectangle is measured in.
        gtk_window_set_default_size(GTK_WINDOW(window_), 420, 740);
        gtk_container_add(GTK_CONTAINER(window_), engine_->widget());
        gtk_widget_show_all(window_);
        // The engine starts only after its widget is in a shown window, so the page is laid out at
        // that size.
        engine_->start();
    }
    // Runs the real loop until `done` holds or the limit passes; the result is false on time-out,
    // which callers assert on.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return loop_.runUntil(done, limit);
    }
    // FakeModule::last is null until a page has made the module, so this answers false then rather
    // than failing.
    bool reported(const std::string& key) const { return FakeModule::last && FakeModule::last->reports.count(key); }
    // `at` throws for a missing key, so each call comes after reported() or a wait on it.
    ScriptValue report(const std::string& key) const { return FakeModule::last->reports.at(key); }
    // The page ran to its end: the shell's last script has run and the
    // script's first render had its turn.
    void waitUntilPageRan() {
        std::optional<std::string> state;
        waitFor([&] {
            // The answer comes back JSON-encoded, so the string complete arrives with its quotes,
            // as "\"complete\"".
            engine_->evaluateForTesting("document.readyState", [&](std::optional<std::string> s) { state = s; });
            // Each poll waits up to two seconds for its own answer before the outer wait asks
            // again.
            loop_.runUntil([&] { return state.has_value(); }, std::chrono::seconds(2));
            return state && *state == "\"complete\"";
        });
        // A condition that never holds just runs the loop for the full 1.5 seconds.
        loop_.runUntil([] { return false; }, std::chrono::milliseconds(1500));
    }

    // Declared before installed_, so the loop is made first and outlives its installation.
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
    // Skipped, not failed, when the fixture bundles were not built.
    if (!std::filesystem::exists(fixture("bridge-exercise"))) GTEST_SKIP() << "fixture bundles are not built";
    start(fixture("bridge-exercise"));
    // On time-out the problems the engine told are printed with the failure.
    ASSERT_TRUE(waitFor([&] { return reported("done"); })) << ::testing::PrintToString(heard_->problems);

    // A nested value with a number, string, null, boolean and fraction must come back unchanged.
    EXPECT_EQ(report("echo"), (ScriptValue{{"a", {1, "x", nullptr, true}}, {"n", 2.5}}));
    // Every field of the fake's rejection must reach the script.
    const auto rejection = report("reject");
    EXPECT_EQ(rejection["code"], "E_FAKE");
    EXPECT_EQ(rejection["message"], "it failed");
    EXPECT_EQ(rejection["domain"], "FakeDomain");
    EXPECT_EQ(rejection["userInfo"]["why"], "testing");
    EXPECT_EQ(report("thread"), 7);
    EXPECT_EQ(report("events"), ScriptValue::array({{{"n", 2}}})) << "no event without a listener";
    EXPECT_EQ(report("eventsAfterRemove"), ScriptValue::array({{{"n", 2}}}));
    // Waited for on its own, as it is reported after done.
    ASSERT_TRUE(waitFor([&] { return reported("atlasStatus"); }));
    EXPECT_EQ(report("atlasStatus"), (ScriptValue{{"status", "ready"}}));
    ASSERT_EQ(testing::FakeAtlasManager::made.size(), 1u);
    // The fake keeps weak pointers, so a manager already gone locks to null.
    auto atlas = testing::FakeAtlasManager::made[0].lock();
    ASSERT_TRUE(atlas);
    EXPECT_EQ(atlas->state["marker"], "fixture");

    // The element's rectangle, as the page laid it out.
    ASSERT_TRUE(waitFor([&] { return !heard_->layouts.empty() && heard_->layouts.back(); }));
    const auto rect = *heard_->layouts.back();
    // Each side may be off by one pixel from the fixture's 20, 120, 240 by 160.
    EXPECT_NEAR(rect.x, 20, 1);
    EXPECT_NEAR(rect.y, 120, 1);
    EXPECT_NEAR(rect.width, 240, 1);
    EXPECT_NEAR(rect.height, 160, 1);

    EXPECT_EQ(contentPosts_, 1) << "once per root view, after its first child mounted";
    // The emitter saw a listener added, all removed, then one added again.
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
    // Each case names a fixture, the words the message must hold, and whether a rejected call is
    // awaited.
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
        // Each case gets a new host, root view and engine, so problems and content posts do not
        // carry over.
        finish();
        fresh();
        // The missing case passes no bundle at all.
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
        // A reported problem wins; otherwise the reason is what the engine says about the stall.
        const std::string why = engine_->problemReported() ? heard_->problems.front() : engine_->stallReason();
        EXPECT_NE(why.find(c.cause), std::string::npos) << why;
        EXPECT_LE(heard_->problems.size(), 1u) << "the cause is told once: " << ::testing::PrintToString(heard_->problems);
        if (c.rejectedCall) {
            // The oversized or deep message is rejected with this code, not by ending the page.
            EXPECT_EQ(report("rejected")["code"], "call_failed");
        }
    }
}

TEST_F(WebKitScriptEngineTest, AWebProcessThatEndsIsToldAndTheInterfaceComesBack) {
    if (!std::filesystem::exists(fixture("swap-app"))) GTEST_SKIP() << "fixture bundles are not built";
    start(fixture("swap-app"));
    ASSERT_TRUE(waitFor([&] { return engine_->bridge()->hasMounted(); }));
    // After the web process ends, the interface must load a second time, mount again and be told
    // as one problem.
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
    // Tries a new window, a navigation, and three reads: the bundle itself, a file outside, and an
    // encoded .. step out of the app folder.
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
        // An empty string comes back as "\"\"", meaning the reads have not finished yet.
        if (read && *read != "\"\"") answer = read;
        return answer.has_value();
    }));
    // Only the read of the page's own bundle may succeed.
    EXPECT_EQ(*answer, "\"[true,false,false]\"");
    // Half a second for the new window and the navigation to take effect, if they could.
    loop_.runUntil([] { return false; }, std::chrono::milliseconds(500));
    std::optional<std::string> where;
    engine_->evaluateForTesting("location.href", [&](std::optional<std::string> a) { where = a; });
    ASSERT_TRUE(waitFor([&] { return where.has_value(); }));
    // The page is still at its own index and loaded once, so neither navigation went through.
    EXPECT_EQ(*where, "\"halvo://app/index.html\"");
    EXPECT_EQ(engine_->loads(), 1);
}

TEST_F(WebKitScriptEngineTest, WhatStandsInPlaceOfTheBundleIsNamed) {
    ScratchFolder folder;
    // One of each thing that can stand where a bundle file should be: a folder, a named pipe, a
    // link to nothing and a link to a device.
    std::filesystem::create_directory(folder.path("folder.jsbundle"));
    ASSERT_EQ(::mkfifo(folder.path("fifo.jsbundle").c_str(), 0600), 0);
    std::filesystem::create_symlink(folder.path("gone.jsbundle"), folder.path("dangling.jsbundle"));
    std::filesystem::create_symlink("/dev/null", folder.path("device.jsbundle"));
    struct Case {
        const char* name;
        // A case sets only one of the two paths.
        std::optional<std::filesystem::path> bundle;    // as the application found it
        std::optional<std::filesystem::path> location;  // where it belongs
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"a folder", folder.path("folder.jsbundle"), std::nullopt, "is a folder, not a file"},
        {"a pipe", folder.path("fifo.jsbundle"), std::nullopt, "is a named pipe (FIFO), not a file"},
        {"a device", std::filesystem::path("/dev/null"), std::nullopt, "is a device node, not a file"},
        {"a folder where it belongs", std::nullopt, folder.path("folder.jsbundle"), "is a folder, not a file"},
        {"a dangling link", std::nullopt, folder.path("dangling.jsbundle"), "gone.jsbundle, which does not exist"},
        {"a link to a device", std::nullopt, folder.path("device.jsbundle"), "is a link to a device node"},
        {"nothing", std::nullopt, folder.path("none.jsbundle"), "main.jsbundle is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        finish();
        fresh();
        ScriptEngineOptions options;
        // Both are copied as given, so an empty one stays empty.
        options.bundle = c.bundle;
        options.bundleLocation = c.location;
        start(options);
        // Checked straight after start with no wait, so the cause must be told once by the time
        // start returns.
        ASSERT_EQ(heard_->problems.size(), 1u);
        EXPECT_NE(heard_->problems[0].find(c.cause), std::string::npos) << heard_->problems[0];
        // Nothing was loaded for any of these.
        EXPECT_EQ(engine_->loads(), 0) << "nothing is loaded";
    }
}

TEST_F(WebKitScriptEngineTest, APageThatHangsAfterItDrewIsToldAndLoadedAgain) {
    ScratchFolder folder;
    ScriptEngineOptions options;
    // The page draws, then 300 milliseconds later blocks its thread for good.
    options.bundle = folder.bundle(handWrittenBundle("setTimeout(function () { for (;;) {} }, 300);"));
    // With a 5 second hang limit and one reload allowed, the first hang reloads and the second
    // ends loading.
    options.hangLimit = std::chrono::seconds(5);
    options.maxReloads = 1;
    start(options);
    // Waits for the mount first so the hang counts as coming after the page drew.
    ASSERT_TRUE(waitFor([&] { return engine_->bridge()->hasMounted(); }));
    ASSERT_TRUE(waitFor([&] { return engine_->loads() == 2; }));
    ASSERT_FALSE(heard_->problems.empty());
    EXPECT_NE(heard_->problems[0].find("stopped answering"), std::string::npos) << heard_->problems[0];
    EXPECT_NE(heard_->problems[0].find("loads the interface again"), std::string::npos) << heard_->problems[0];
    // It hangs again; the second time the engine gives up, saying so once.
    ASSERT_TRUE(waitFor([&] { return heard_->problems.size() == 2; }));
    EXPECT_NE(heard_->problems[1].find("stops loading the interface"), std::string::npos) << heard_->problems[1];
    // Three more seconds with no third load and no third message.
    loop_.runUntil([] { return false; }, std::chrono::seconds(3));
    EXPECT_EQ(engine_->loads(), 2);
    EXPECT_EQ(heard_->problems.size(), 2u) << ::testing::PrintToString(heard_->problems);
}

TEST_F(WebKitScriptEngineTest, AScriptThatNeverFinishesLoadingIsToldAsSuch) {
    ScratchFolder folder;
    ScriptEngineOptions options;
    // A script that blocks before it ever draws; with no reloads allowed, one problem is told.
    options.bundle = folder.bundle("for (;;) {}\n");
    options.hangLimit = std::chrono::seconds(5);
    options.maxReloads = 0;
    start(options);
    ASSERT_TRUE(waitFor([&] { return engine_->problemReported(); }));
    ASSERT_EQ(heard_->problems.size(), 1u);
    EXPECT_NE(heard_->problems[0].find("never finished loading"), std::string::npos) << heard_->problems[0];
    // The stall reason names the same cause as the message.
    EXPECT_NE(engine_->stallReason().find("never finished loading"), std::string::npos);
    loop_.runUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(heard_->problems.size(), 1u) << "the ended process is not told again";
}

// A page that posts calls without end: the loop still hears a quit request
// (a pipe, as the signal handler writes) at once, long before the backlog is
// worked off, and the engine goes away promptly.
TEST_F(WebKitScriptEngineTest, AFloodOfCallsNeverHoldsUpQuitting) {
    ScratchFolder folder;
    // Posts 20000 echo calls in one go, then a report that marks the backlog as worked off.
    start(folder.bundle(handWrittenBundle(R"JS(
      setTimeout(function () {
        var handler = window.webkit.messageHandlers.halvoBridge;
        for (var i = 1; i <= 20000; i++)
          handler.postMessage('{"t":"call","id":' + i + ',"module":"FakeModule","method":"echo","args":[' + i + ']}');
        handler.postMessage('{"t":"call","id":20001,"module":"FakeModule","method":"report","args":["flooded",true]}');
      }, 0);)JS")));
    ASSERT_TRUE(waitFor([&] { return engine_->bridge()->hasMounted(); }));
    // Half a second for the flood to reach the host before quit is asked.
    loop_.runUntil([] { return false; }, std::chrono::milliseconds(500));

    // The pipe stands in for the one a signal handler writes to.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    std::optional<bool> floodDoneWhenHeard;
    // Only the first wake-up is recorded; it notes whether the flood had already finished.
    FdWatch watch = loop_.watchFd(readEnd.get(), kFdReadable, [&](std::uint32_t) {
        if (!floodDoneWhenHeard) floodDoneWhenHeard = reported("flooded");
        loop_.stop();  // as the application's quit does
    });
    const auto asked = std::chrono::steady_clock::now();
    // One byte is enough to make the read end readable.
    ASSERT_EQ(::write(writeEnd.get(), "q", 1), 1);
    // Ten seconds to hear the request; the bound on how soon is checked below.
    ASSERT_TRUE(loop_.runUntil([&] { return floodDoneWhenHeard.has_value(); }, std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)) << "a few seconds, even under a sanitizer";
    EXPECT_FALSE(*floodDoneWhenHeard) << "heard only after the page's backlog was worked off";
    // The engine took no more calls at once than its cap.
    EXPECT_LE(engine_->bridge()->callsInFlight(), ScriptBridge::kMaxCallsInFlight);

    // Teardown with the backlog still queued must end within two seconds.
    const auto ending = std::chrono::steady_clock::now();
    finish();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(2));
}

TEST_F(WebKitScriptEngineTest, APageThatMakesViewsWithoutEndGetsAFewAndIsToldOfTheRest) {
    ScratchFolder folder;
    // Collects the tags of refused views; once 20 are refused the list is reported.
    start(folder.bundle(handWrittenBundle(R"JS(
      var refused = [];
      window.__halvoBridgeReceive = function (messages) {
        messages.forEach(function (m) { if (m.t === "viewRefused") refused.push(m.tag); });
        if (refused.length === 20)
          window.__halvoPost({ t: "call", id: 1, module: "FakeModule", method: "report", args: ["refused", refused] });
      };
      for (var tag = 1; tag <= 20 + )JS" + std::to_string(ScriptBridge::kMaxViewsPerPage) + R"JS(; tag++)
        window.__halvoPost({ t: "createView", tag: tag, manager: "HalvoConnectionAtlas" });)JS")));
    ASSERT_TRUE(waitFor([&] { return reported("refused"); }));
    EXPECT_EQ(report("refused").size(), 20u);
    // The accepted views are exactly the limit, each with one fake manager made.
    EXPECT_EQ(engine_->bridge()->viewCount(), ScriptBridge::kMaxViewsPerPage);
    EXPECT_EQ(testing::FakeAtlasManager::made.size(), ScriptBridge::kMaxViewsPerPage);
    // Counts the console lines telling of refused native views, which must come at least once and
    // at most the told-refusal cap.
    int refusedLines = 0;
    for (const auto& line : heard_->console)
        if (line.find("native views") != std::string::npos) ++refusedLines;
    EXPECT_GE(refusedLines, 1);
    EXPECT_LE(refusedLines, ScriptBridge::kMaxToldRefusals) << "told, but not without end";
}

// A TCP listener on a loopback address of the current namespace.
struct Listener {
    UniqueFd fd;
    int port = 0;
    // Binds to the family's loopback address with port 0 left in the zeroed address, then reads
    // back the port the kernel chose.
    [[nodiscard]] static std::optional<Listener> open(int family) {
        Listener l;
        l.fd.reset(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        // A failed socket gives an empty UniqueFd, as the test reads it.
        if (!l.fd) return std::nullopt;
        sockaddr_storage storage{};
        socklen_t size = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            size = sizeof *a;
        }
        // Any failure to bind or listen gives no listener.
        if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(l.fd.get(), 64) != 0)
            return std::nullopt;
        if (::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&storage), &size) != 0) return std::nullopt;
        l.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
        return l;
    }
    // Counts and closes the connections waiting now; the socket is non-blocking, so accept fails
    // once the queue is empty and the loop ends.
    [[nodiscard]] int accepted() const {
        int n = 0;
        for (int c; (c = ::accept(fd.get(), nullptr, nullptr)) >= 0; ++n) ::close(c);
        return n;
    }
};

// In a namespace of its own, with listeners on its loopback addresses: a
// page that tries every way WebKit opens connections by itself (preconnect
// and DNS hints, links clicked in place and in a new window, a form) gets
// no connection through.
TEST_F(WebKitScriptEngineTest, ThePageOpensNoConnection) {
    if (auto why = testing::networkNamespacesUnavailable()) GTEST_SKIP() << *why;
    // Entered before the listeners open, so they sit on the loopback addresses of that namespace.
    auto ns = testing::NetworkNamespace::create("engine");
    ASSERT_TRUE(ns);
    testing::NetworkNamespace::Inside inside(*ns);
    ASSERT_TRUE(inside.entered());
    auto v4 = Listener::open(AF_INET);
    auto v6 = Listener::open(AF_INET6);
    ASSERT_TRUE(v4 && v6);
    // The same IPv4 port is tried by address and by name, and the IPv6 port by address.
    const std::string a = "http://127.0.0.1:" + std::to_string(v4->port);
    const std::string b = "http://localhost:" + std::to_string(v4->port);
    const std::string c = "http://[::1]:" + std::to_string(v6->port);

    ScratchFolder folder;
    // For each address, adds resource hints, then after 200, 300 and 400 milliseconds clicks both
    // links, submits the form and opens a window.
    start(folder.bundle(handWrittenBundle(R"JS(
      var urls = [")JS" + a + R"JS(", ")JS" + b + R"JS(", ")JS" + c + R"JS("];
      urls.forEach(function (url, i) {
        ["preconnect", "dns-prefetch", "prefetch", "preload"].forEach(function (rel) {
          var link = document.createElement("link");
          link.rel = rel; link.href = url + "/" + rel; if (rel === "preload") link.as = "image";
          document.head.appendChild(link);
        });
        var here = document.createElement("a");
        here.href = url + "/anchor"; here.textContent = "here " + i;
        var blank = document.createElement("a");
        blank.href = url + "/blank"; blank.target = "_blank"; blank.textContent = "new window " + i;
        var form = document.createElement("form");
        form.method = "post"; form.action = url + "/form";
        document.body.append(here, blank, form);
        setTimeout(function () { here.click(); blank.click(); form.submit(); window.open(url + "/open"); }, 200 + 100 * i);
      });)JS")));
    ASSERT_TRUE(waitFor([&] { return engine_->bridge()->hasMounted(); }));
    // Three seconds covers the latest attempt at 400 milliseconds and any connection it would
    // start.
    loop_.runUntil([] { return false; }, std::chrono::seconds(3));
    // Any connection that got through would be waiting in a listener's queue.
    EXPECT_EQ(v4->accepted(), 0);
    EXPECT_EQ(v6->accepted(), 0);
    // Torn down here, while the namespace is still entered.
    finish();
}

}  // namespace
}  // namespace halvo
