/*
 * Tests the script bridge and the application's startup against the desktop shell fixture.
 * ScriptedShellTest makes the fixture's shell the process-wide shared one. Each Script builds a
 * ScriptHost carrying the HalvoDesktopBridge module, and its Transcript observer records resolves,
 * rejects and events in the order they arrive, so a test compares the whole sequence at once.
 * Invocations are only queued by the host, and nothing is delivered until the loop runs until
 * idle. AppTest adds a temporary bundle folder and a diagnostics observer, then drives AppDelegate
 * and HalvoVPNApp through launch, menu commands, reopen and quit.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "App/Desktop/AppDelegate.h"
#include "App/Desktop/DesktopPreferences.h"
#include "App/Desktop/HalvoDesktopBridge.h"
#include "App/Desktop/HalvoVPNApp.h"
#include "App/Desktop/tests/DesktopShellFixture.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/ScriptHost/ScriptHost.h"
#include "VpnCore/Diagnostics/DiagnosticLog.h"

namespace halvo::testing {
namespace {

// What the script side heard, in order.
class Transcript final : public ScriptHostObserver {
public:
    // Each resolve becomes one line pairing the call id with the resolved value, so several
    // promises from one host can be told apart.
    void promiseResolved(ScriptCallId call, const ScriptValue& value) override {
        lines.push_back({{"id", call}, {"resolve", value}});
    }
    void promiseRejected(ScriptCallId call, const std::string& code, const std::string& message,
                         const std::optional<ScriptError>& error) override {
        // Only whether a ScriptError came along is kept, so expected lines compare a bool rather
        // than the error's contents.
        lines.push_back({{"id", call}, {"reject", {{"code", code}, {"message", message}}}, {"error", error.has_value()}});
    }
    void deviceEvent(const std::string& name, const ScriptValue& body) override {
        lines.push_back({{"event", name}, {"body", body}});
    }
    std::vector<nlohmann::json> lines;
};

// The shell of the fixture serves as the process's shell and core.
class ScriptedShellTest : public DesktopShellTest {
protected:
    // The bridge is registered with no arguments, so it reaches this fixture's shell through the
    // shared slot. The destructor clears the slot so it never points at a shell that is gone.
    ScriptedShellTest() { DesktopShell::setSharedForTesting(shell_); }
    ~ScriptedShellTest() override { DesktopShell::setSharedForTesting(nullptr); }

    // A script host with the desktop module, as the application delegate makes it.
    struct Script {
        // Registration and the observer come before start, so the transcript is already in place
        // when the host can first report anything.
        explicit Script(MainLoop& loop) : host(loop) {
            host.registerModule<HalvoDesktopBridge>();
            host.setObserver(transcript);
            host.start();
        }
        // A refused invocation fails the test, naming the target, and yields 0. Accepted calls are
        // numbered from 1 for each host, which is where the ids in the expected transcripts come
        // from.
        ScriptCallId call(std::string_view target, ScriptValue arguments) {
            auto id = host.invoke(target, arguments);
            EXPECT_TRUE(id) << target;
            return id ? *id : 0;
        }
        ScriptHost host;
        std::shared_ptr<Transcript> transcript = std::make_shared<Transcript>();
    };
};

// The four calls get ids 1 to 4. Answers reach the script as text rather than parsed values:
// readPreferences resolves the compact sorted-key record, and showWindow's empty answer becomes
// the text "null". Action names are case sensitive, so "readpreferences" is rejected. An empty
// arguments text is neither an object nor an array, so it is rejected too. Both rejections use
// desktop_error with no ScriptError attached.
TEST_F(ScriptedShellTest, InvokeResolvesTheAnswerTextOrRejectsWithDesktopError) {
    Script script(loop_);
    script.call("HalvoDesktop.invoke", {"readPreferences", "{}"});
    script.call("HalvoDesktop.invoke", {"showWindow", "{}"});
    script.call("HalvoDesktop.invoke", {"readpreferences", "{}"});
    script.call("HalvoDesktop.invoke", {"showWindow", ""});
    // Until this turn of the loop the transcript is empty; all four answers arrive here in call
    // order.
    loop_.runUntilIdle();
    const std::vector<nlohmann::json> expected = {
        {{"id", 1}, {"resolve", R"({"closeToTray":true,"favorites":[],"startMinimized":false})"}},
        {{"id", 2}, {"resolve", "null"}},
        {{"id", 3}, {"reject", {{"code", "desktop_error"}, {"message", "Desktop operation failed."}}}, {"error", false}},
        {{"id", 4}, {"reject", {{"code", "desktop_error"}, {"message", "Desktop operation failed."}}}, {"error", false}},
    };
    EXPECT_EQ(script.transcript->lines, expected);
    // Arguments that are not two texts never reach the shell.
    EXPECT_FALSE(script.host.invoke("HalvoDesktop.invoke", {"readPreferences"}));
    EXPECT_FALSE(script.host.invoke("HalvoDesktop.invoke", {"readPreferences", nlohmann::json::object()}));
}

// probeLatency runs in three phases. The first loop turn hands the job to the fake's background
// queue. A separate thread runs that job. The second loop turn delivers the result to the script.
// A latency of 7.25 therefore arrives as the text "7.25".
TEST_F(ScriptedShellTest, AnswersFromTheBackgroundReachTheScript) {
    Script script(loop_);
    probes_->latencyAnswer = 7.25;
    script.call("HalvoDesktop.invoke", {"probeLatency", R"({"ip":"192.0.2.9"})"});
    loop_.runUntilIdle();
    // The job runs off the main thread, and the transcript is only checked after the loop has run
    // again.
    std::thread worker([&] { probes_->runBackground(); });
    worker.join();
    loop_.runUntilIdle();
    EXPECT_EQ(script.transcript->lines, (std::vector<nlohmann::json>{{{"id", 1}, {"resolve", "7.25"}}}));
}

// Before any listener exists, choosing "servers" yields nothing. addListener fills the core's
// action handler, so "settings" becomes an event while "quit" does not. removeListeners empties
// the handler, so "home" yields nothing. The result is exactly one event line.
TEST_F(ScriptedShellTest, MenuCommandsBecomeEventsOnlyWhileTheScriptListens) {
    Script script(loop_);
    installWindow();
    ASSERT_TRUE(shell_->statusItem()->chooseMenuItem("servers"));  // nobody listens: nothing, no error
    script.call("HalvoDesktop.addListener", {"halvoDesktopAction"});
    loop_.runUntilIdle();
    ASSERT_TRUE(core_.actionHandler());
    ASSERT_TRUE(shell_->statusItem()->chooseMenuItem("settings"));
    ASSERT_TRUE(shell_->statusItem()->chooseMenuItem("quit"));  // quit never becomes an event
    script.call("HalvoDesktop.removeListeners", {1});
    loop_.runUntilIdle();
    EXPECT_FALSE(core_.actionHandler());
    ASSERT_TRUE(shell_->statusItem()->chooseMenuItem("home"));
    loop_.runUntilIdle();
    EXPECT_EQ(script.transcript->lines,
              (std::vector<nlohmann::json>{{{"event", "halvoDesktopAction"}, {"body", "settings"}}}));
}

// The core has a single action-handler slot. The second host's addListener replaces the first's,
// so the "home" event reaches only the second transcript.
TEST_F(ScriptedShellTest, TheModuleThatObservedLastOwnsTheSlot) {
    Script first(loop_);
    Script second(loop_);
    installWindow();
    first.call("HalvoDesktop.addListener", {"halvoDesktopAction"});
    loop_.runUntilIdle();
    second.call("HalvoDesktop.addListener", {"halvoDesktopAction"});
    loop_.runUntilIdle();
    ASSERT_TRUE(shell_->statusItem()->chooseMenuItem("home"));
    loop_.runUntilIdle();
    EXPECT_TRUE(first.transcript->lines.empty());
    EXPECT_EQ(second.transcript->lines.size(), 1u);
    // Any instance's stop empties the slot.
    first.call("HalvoDesktop.removeListeners", {1});
    loop_.runUntilIdle();
    EXPECT_FALSE(core_.actionHandler());
}

// Ending the Script's scope destroys its host, and that alone clears the core's action handler
// without any removeListeners call.
TEST_F(ScriptedShellTest, ATornDownScriptStopsListening) {
    {
        Script script(loop_);
        script.call("HalvoDesktop.addListener", {"halvoDesktopAction"});
        loop_.runUntilIdle();
        ASSERT_TRUE(core_.actionHandler());
    }
    EXPECT_FALSE(core_.actionHandler());
}

// ---- the application delegate and the scene ----------------------------------

class AppTest : public ScriptedShellTest {
protected:
    // The bundle folder starts without main.jsbundle. The diagnostics observer records every event
    // and fails the test if any event carries a code or metrics.
    AppTest() {
        std::filesystem::create_directories(dir_ / "bundle" / "Resources");
        bundle_.emplace(dir_ / "bundle");
        DiagnosticLog::setObserverForTesting(
            [this](DiagnosticEvent event, std::optional<std::int64_t> code, const DiagnosticMetrics& metrics) {
                events_.push_back(event);
                EXPECT_FALSE(code);
                EXPECT_TRUE(metrics.empty());
            });
    }
    ~AppTest() override { DiagnosticLog::setObserverForTesting(nullptr); }

    // Constructing the delegate is enough to record appStarted. The icon lambda hands back the
    // captured pointer on each call, and a null pointer means no icon.
    std::shared_ptr<AppDelegate> makeDelegate(std::shared_ptr<Image> icon = nullptr) {
        AppDelegate::Environment environment;
        environment.bundle = &*bundle_;
        environment.shell = shell_.get();
        environment.icon = [icon] { return icon; };
        environment.loop = &loop_;
        environment.registerModules = [](ScriptHost& host) { host.registerModule<HalvoDesktopBridge>(); };
        return std::make_shared<AppDelegate>(std::move(environment));
    }
    // The app is built over the same shell, loop and application as the delegate, and takes the
    // delegate's ownership.
    std::unique_ptr<HalvoVPNApp> makeApp(std::shared_ptr<AppDelegate> delegate, std::shared_ptr<Image> icon = nullptr) {
        HalvoVPNApp::Environment environment;
        environment.application = &application_;
        environment.shell = shell_.get();
        environment.loop = &loop_;
        environment.icon = [icon] { return icon; };
        return std::make_unique<HalvoVPNApp>(std::move(delegate), std::move(environment));
    }

    // Optional because the bundle can only be built once its folder exists, which happens in the
    // constructor body.
    std::optional<Bundle> bundle_;
    std::vector<DiagnosticEvent> events_;
};

// bundleURL is empty before main.jsbundle exists and becomes the file's path after it is written,
// so the lookup is not fixed when the delegate is built. sourceURL gives the same path. Closing
// the last window does not end the application.
TEST_F(AppTest, TheDelegateAnswersTheScriptBundleAndRecordsTheStart) {
    auto delegate = makeDelegate();
    EXPECT_EQ(events_, std::vector<DiagnosticEvent>{DiagnosticEvent::appStarted});
    EXPECT_EQ(delegate->reactDelegate().bundleURL(), std::nullopt);
    std::ofstream(dir_ / "bundle" / "Resources" / "main.jsbundle") << "// script";
    EXPECT_EQ(delegate->reactDelegate().bundleURL(), dir_ / "bundle" / "Resources" / "main.jsbundle");
    EXPECT_EQ(delegate->reactDelegate().sourceURL(), delegate->reactDelegate().bundleURL());
    EXPECT_FALSE(delegate->applicationShouldTerminateAfterLastWindowClosed(application_));
}

// registerNativeModules adds exactly these two modules. The atlas view is created and removed,
// then the host is invalidated and the loop drained, so teardown work posted to the loop finishes
// within the test.
TEST_F(AppTest, TheApplicationsScriptHostOffersTheNativeModulesAndTheAtlasView) {
    ScriptHost host(loop_);
    AppDelegate::registerNativeModules(host);
    host.start();
    EXPECT_EQ(host.moduleNames(), (std::vector<std::string>{"HalvoDesktop", "HalvoVpnMacNative"}));
    auto tag = host.createView("HalvoConnectionAtlas");
    EXPECT_TRUE(tag);
    if (tag) host.removeView(*tag);
    host.invalidate();
    loop_.runUntilIdle();
}

// launch sets the icon and opens the "main" window synchronously, at 420 by 740 with the root
// view's module named. The shell adopts the window only on the next loop turn: it becomes the
// core's window, is shown, gets a 390 by 680 minimum, gains a status item, and the cover starts
// waiting. The second diagnostic, appBecameActive, also arrives then.
TEST_F(AppTest, LaunchOpensTheSceneAndTheShellAdoptsItOneTurnLater) {
    auto icon = std::make_shared<Image>(Size{92, 92});
    auto app = makeApp(makeDelegate(icon), icon);
    app->launch();
    EXPECT_EQ(application_.applicationIconImage(), icon);
    const auto& window = app->window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->identifier(), "main");
    EXPECT_EQ(window->title(), "HalvoVPN");
    EXPECT_EQ(window->contentSize(), (Size{420, 740}));
    EXPECT_EQ(application_.windowWithIdentifier("main"), window);
    EXPECT_EQ(app->rootView()->moduleName(), "HalvoVPN");
    EXPECT_FALSE(core_.window());  // not yet adopted
    EXPECT_FALSE(app->cover()->isWaiting());

    loop_.runUntilIdle();
    EXPECT_EQ(core_.window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->contentMinSize(), (Size{390, 680}));
    EXPECT_TRUE(shell_->statusItem());
    EXPECT_TRUE(app->cover()->isWaiting());
    EXPECT_EQ(events_, (std::vector<DiagnosticEvent>{DiagnosticEvent::appStarted, DiagnosticEvent::appBecameActive}));

    // The script draws and the atlas settles: the cover lifts.
    app->rootView()->childViewDidMount();
    loop_.runUntilIdle();
    EXPECT_TRUE(app->cover()->isCovering());
    NotificationCenter::defaultCenter().post(StartupCover::kAtlasDidSettleNotification, this);
    EXPECT_FALSE(app->cover()->isCovering());
}

// With startMinimized stored, the window is never ordered in, and two virtual minutes pass with
// the cover still covering and no failure. Once the window is shown from the menu bar, 30 seconds
// without a draw puts the cover into failed.
TEST_F(AppTest, AStartMinimisedToTheMenuBarReportsNoFailure) {
    // set must return a falsy result here for the stored record to be in place before the app is
    // built.
    ASSERT_FALSE(defaults_->set(DesktopPreferences::kKey, {{"startMinimized", true}}));
    auto app = makeApp(makeDelegate());
    app->launch();
    loop_.runUntilIdle();
    EXPECT_FALSE(app->window()->isOrderedIn());
    loop_.advance(std::chrono::minutes(2));
    EXPECT_EQ(app->cover()->state(), StartupCover::State::covering);

    // Shown from the menu bar later without the script having drawn: 30 s on, it fails.
    ASSERT_TRUE(shell_->statusItem()->chooseMenuItem("home"));
    loop_.advance(std::chrono::seconds(30));
    EXPECT_EQ(app->cover()->state(), StartupCover::State::failed);
}

// The first item's submenu is the application menu, with About first and Show second. Command-0
// shows a window that was ordered out. The About panel's credits are checked for exact text and
// for five runs alternating plain text and links, the first in the small system font.
TEST_F(AppTest, ApplicationMenuCommands) {
    auto app = makeApp(makeDelegate());
    app->launch();
    loop_.runUntilIdle();
    const auto& menu = application_.mainMenu();
    ASSERT_TRUE(menu);
    const auto appMenu = menu->itemAt(0)->submenu();
    ASSERT_TRUE(appMenu);
    EXPECT_EQ(appMenu->itemAt(0)->title(), "About HalvoVPN");
    EXPECT_EQ(appMenu->itemAt(1)->title(), "Show HalvoVPN");

    app->window()->orderOut();
    EXPECT_TRUE(menu->performKeyEquivalent("0", kKeyModifierCommand));
    EXPECT_TRUE(app->window()->isVisible());

    ASSERT_TRUE(appMenu->performActionForItem(0));
    ASSERT_TRUE(application_.aboutPanel());
    const auto& credits = application_.aboutPanel()->credits;
    // The acknowledgement MaxMind's licence asks for, word for word, and the map's source.
    EXPECT_EQ(credits.string().rfind("This product includes GeoLite data created by MaxMind, available from "
                                     "http://maxmind.com/",
                                     0),
              0u);
    EXPECT_NE(credits.string().find("Copyright 2007-2015 MaxMind LLC"), std::string::npos);
    EXPECT_NE(credits.string().find("Natural Earth"), std::string::npos);
    // One attribution must not appear in the credits at all.
    EXPECT_EQ(credits.string().find("DB-IP"), std::string::npos);
    ASSERT_EQ(credits.runs.size(), 5u);
    EXPECT_EQ(credits.runs[0].font, Font::systemFont(Font::smallSystemFontSize));
    EXPECT_FALSE(credits.runs[0].link);
    EXPECT_EQ(credits.runs[1].link, "http://maxmind.com/");
    EXPECT_FALSE(credits.runs[2].link);
    EXPECT_EQ(credits.runs[3].link, "https://www.naturalearthdata.com/");
    EXPECT_FALSE(credits.runs[4].link);
}

// After a successful close-to-menu-bar, the window is hidden and starts are blocked, and reopening
// shows it and lifts the block. A quit stays pending until its disconnect is answered: a failure
// cancels it, and a later quit with a success ends the application.
TEST_F(AppTest, ReopenShowsTheWindowAndQuitWaitsForTheFlow) {
    auto app = makeApp(makeDelegate());
    app->launch();
    loop_.runUntilIdle();
    app->window()->performClose();
    vpn_->finishDisconnect(succeeded());
    ASSERT_FALSE(app->window()->isOrderedIn());
    ASSERT_TRUE(core_.vpnStartsBlocked());

    application_.reopen();
    EXPECT_TRUE(app->window()->isVisible());
    EXPECT_FALSE(core_.vpnStartsBlocked());

    // A quit is answered later; a failed disconnect cancels it, a good one ends the application.
    application_.terminate();
    EXPECT_TRUE(application_.isTerminationPending());
    vpn_->finishDisconnect(outcome("disconnect_timeout"));
    EXPECT_FALSE(application_.isTerminationPending());
    EXPECT_FALSE(application_.isTerminated());
    application_.terminate();
    vpn_->finishDisconnect(succeeded());
    EXPECT_TRUE(application_.isTerminated());
}

}  // namespace
}  // namespace halvo::testing
