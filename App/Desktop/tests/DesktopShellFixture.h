/*
 * Provides DesktopShellTest and its fakes for the desktop test files. The fakes queue the
 * completions and background jobs they receive, and the test answers them in first-in, first-out
 * order. The constructor builds a per-test folder and installs the test's application and core as
 * the shared ones, keeping the previous ones. It then subscribes to window-show notifications and
 * builds the shell, and the destructor undoes all of this. invoke and invokeLater turn the shell's
 * callback into an Answer; expectFailure and expectText check its two possible shapes.
 */
#pragma once

// A desktop shell over fakes: VPN control and atlas tools answer when the
// test says so, the clock is virtual, defaults and the login item live in a
// fresh temporary folder, and the application, status bar and desktop host
// core are the test's own.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "App/Connection/HalvoDesktopHost.h"
#include "App/Desktop/AppDelegate.h"
#include "App/Desktop/DesktopShell.h"
#include "App/Desktop/HalvoVPNApp.h"
#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/StatusBar.h"
#include "Platform/AppKit/Window.h"
#include "Platform/AppKit/WindowSurface.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/ServiceManagement/AppService.h"

namespace halvo::testing {

// Outcome dictionaries as the VPN host answers them.
inline nlohmann::json outcome(nlohmann::json errorCode) {
    // Every outcome carries the same disconnected status, and only errorCode varies. succeeded
    // passes a null errorCode, the shape the tests answer success with.
    return {{"status", {{"revision", 3}, {"state", "disconnected"}, {"serverId", nullptr}, {"failureCode", nullptr}}},
            {"errorCode", std::move(errorCode)}};
}
inline nlohmann::json succeeded() { return outcome(nullptr); }

class FakeVpnControl final : public DesktopVpnControl {
public:
    // The completion is only stored, so the close or quit stays pending until the test calls
    // finishDisconnect.
    void disconnect(OutcomeCompletion completion) override { disconnects.push_back(std::move(completion)); }
    bool atlasDirectAvailable() const override { return directAvailable; }
    void requestAtlasTraffic(TrafficCompletion completion) override { trafficRequests.push_back(std::move(completion)); }
    void stopAtlasTraffic() override { ++stopMessages; }

    // Answers the oldest waiting disconnect.
    void finishDisconnect(const nlohmann::json& answer) {
        // In a void function the assertion returns early, so an empty queue fails the test instead
        // of popping nothing.
        ASSERT_FALSE(disconnects.empty());
        auto completion = std::move(disconnects.front());
        disconnects.pop_front();
        completion(answer);
    }
    // Traffic requests are answered first-in, first-out too; passing no bytes hands the shell no
    // data.
    void answerTraffic(std::optional<std::string> bytes) {
        ASSERT_FALSE(trafficRequests.empty());
        auto completion = std::move(trafficRequests.front());
        trafficRequests.pop_front();
        completion(std::move(bytes));
    }

    // This is the value atlasDirectAvailable reports, true unless a test changes it.
    bool directAvailable = true;
    int stopMessages = 0;
    std::deque<OutcomeCompletion> disconnects;
    std::deque<TrafficCompletion> trafficRequests;
};

class FakeAtlasProbes final : public DesktopAtlasProbes {
public:
    std::optional<AtlasTrace::Interface> uplink(std::string_view address) override {
        uplinkQuestions.emplace_back(address);
        return uplinkAnswer;
    }
    std::optional<AtlasTrace::Result> trace(const std::string& address, const AtlasTrace::Interface& uplink,
                                            int limit) override {
        traces.push_back({address, limit});
        return traceAnswer;
    }
    std::optional<double> latency(const std::string& address) override {
        latencies.push_back(address);
        return latencyAnswer;
    }
    std::optional<AtlasDirectTraffic::Sample> directSample() override {
        ++samples;
        return sampleAnswer;
    }
    // Jobs are only queued, so nothing runs until the test calls runBackground on whatever thread
    // it chooses.
    void background(std::function<void()> job) override { jobs.push_back(std::move(job)); }

    // Runs the queued background jobs, as a worker would.
    void runBackground() {
        // Each job is removed before it runs, so a job that queues another is run in the same
        // call.
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }

    // The uplink answer is present by default; every other answer starts empty until a test sets
    // it.
    std::optional<AtlasTrace::Interface> uplinkAnswer = AtlasTrace::Interface{3, 0x0100000a};
    std::optional<AtlasTrace::Result> traceAnswer;
    std::optional<double> latencyAnswer;
    std::optional<AtlasDirectTraffic::Sample> sampleAnswer;
    std::vector<std::string> uplinkQuestions;
    std::vector<std::pair<std::string, int>> traces;
    std::vector<std::string> latencies;
    int samples = 0;
    std::deque<std::function<void()>> jobs;
};

// What invoke answered.
struct Answer {
    // Becomes true once the callback has run.
    bool called = false;
    std::optional<std::string> text;
    std::optional<PlatformError> error;
    // Counts the callback's runs, so a double answer shows as a value above 1.
    int calls = 0;
};

class DesktopShellTest : public ::testing::Test {
protected:
    // Tests that run a web engine need a real loop; the others keep time virtual.
    explicit DesktopShellTest(MainLoop::Mode mode = MainLoop::Mode::virtualClock) : loop_(mode), installedLoop_(loop_) {
        // The folder name includes the process id and the test name, so parallel runs and separate
        // tests never share files. Any leftover from an earlier run is removed first.
        dir_ = std::filesystem::temp_directory_path() /
               ("halvo-desktop-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        defaults_.emplace(dir_ / "defaults.json");
        LoginItemConfiguration login;
        login.autostartDirectory = dir_ / "autostart";
        // The autostart folder lies inside the temporary folder, so login-item tests write nothing
        // outside it.
        login.command = {"/bin/sh"};
        loginItem_.emplace(login);

        // The previous shared application and core are kept so the destructor can restore them.
        previousApplication_ = Application::setSharedForTesting(&application_);
        previousCore_ = HalvoDesktopHost::setSharedForTesting(&core_);
        // Passing a null object subscribes to every window-show notification, whatever posted it.
        windowShows_ = ScopedObservation(
            NotificationCenter::defaultCenter(),
            NotificationCenter::defaultCenter().addObserver(kDesktopWindowDidShowNotification, nullptr,
                                                            [this](const Notification& n) {
                                                                shownObjects_.push_back(n.object);
                                                            }));
        makeShell();
    }

    // The destructor works in reverse: it stops observing, drops the shell, restores the previous
    // shared core and application, and deletes the folder.
    ~DesktopShellTest() override {
        windowShows_.reset();
        shell_.reset();
        HalvoDesktopHost::setSharedForTesting(previousCore_);
        Application::setSharedForTesting(previousApplication_);
        std::filesystem::remove_all(dir_);
    }

    // The egress route and direct traffic get stubs that find nothing and drop background work.
    // The tray template loader counts its calls in templateLoads_.
    void makeShell() {
        DesktopShell::Environment environment;
        environment.core = &core_;
        environment.application = &application_;
        environment.statusBar = &statusBar_;
        environment.defaults = &*defaults_;
        environment.loginItem = &*loginItem_;
        environment.loop = &loop_;
        environment.vpn = vpn_;
        environment.probes = probes_;
        AtlasEgressRoute::Environment egress;
        // Every trace finds nothing, so no route is ever found.
        egress.trace = [](const std::string&, const AtlasTrace::Interface&, const AtlasTrace::CancelTest&) {
            return std::optional<AtlasTrace::Result>();
        };
        egress.match = [](std::uint32_t, bool) { return std::optional<AtlasTrace::Interface>(); };
        // Background jobs handed to the egress route are dropped and never run.
        egress.background = [](std::function<void()>) {};
        egress.loop = &loop_;
        environment.atlasEgress = std::make_unique<AtlasEgressRoute>(std::move(egress));
        environment.atlasDirect =
            std::make_unique<AtlasDirectTraffic>([] { return std::optional<AtlasCountryIndex>(); });
        environment.trayTemplate = [this] {
            ++templateLoads_;
            return templateImage_;
        };
        shell_ = DesktopShell::make(std::move(environment));
    }

    // A window as the scene opens it, held by the application.
    // The application's delegate over this shell and loop, without an icon,
    // with `registerModules` as the script host's modules.
    std::shared_ptr<AppDelegate> makeAppDelegate(const Bundle& bundle, std::function<void(ScriptHost&)> registerModules) {
        AppDelegate::Environment environment;
        environment.bundle = &bundle;
        environment.shell = shell_.get();
        environment.icon = [] { return std::shared_ptr<Image>(); };
        environment.loop = &loop_;
        environment.registerModules = std::move(registerModules);
        return std::make_shared<AppDelegate>(std::move(environment));
    }
    // The application value over this shell, its window seen through `makeSurface`.
    std::unique_ptr<HalvoVPNApp> makeApp(
        std::shared_ptr<AppDelegate> delegate,
        std::function<std::unique_ptr<WindowSurface>(std::shared_ptr<Window>)> makeSurface) {
        HalvoVPNApp::Environment environment;
        environment.application = &application_;
        environment.shell = shell_.get();
        environment.loop = &loop_;
        environment.icon = [] { return std::shared_ptr<Image>(); };
        environment.makeSurface = std::move(makeSurface);
        return std::make_unique<HalvoVPNApp>(std::move(delegate), std::move(environment));
    }

    // The window is registered with the application as "main", which windowWithIdentifier looks
    // up, but the shell is not told about it.
    std::shared_ptr<Window> makeWindow(Size size = {420, 740}) {
        auto window = Window::make(size);
        window->setIdentifier("main");
        application_.addWindow(window);
        return window;
    }

    // Installs a shown main window, as at a normal start.
    std::shared_ptr<Window> installWindow() {
        auto window = makeWindow();
        shell_->install(window);
        return window;
    }

    // A copy is returned as soon as the shell's invoke returns, so an answer given later is not
    // seen here; invokeLater is for that case.
    Answer invoke(std::string_view action, std::string_view json) {
        auto answer = std::make_shared<Answer>();
        shell_->invoke(action, json, [answer](std::optional<std::string> text, std::optional<PlatformError> error) {
            answer->called = true;
            ++answer->calls;
            answer->text = std::move(text);
            answer->error = std::move(error);
        });
        return *answer;
    }

    // invoke whose answer comes later: the slot fills when it does.
    std::shared_ptr<Answer> invokeLater(std::string_view action, std::string_view json) {
        // The shared pointer is held by both the callback and the caller, so a late answer fills
        // the caller's slot.
        auto answer = std::make_shared<Answer>();
        shell_->invoke(action, json, [answer](std::optional<std::string> text, std::optional<PlatformError> error) {
            answer->called = true;
            ++answer->calls;
            answer->text = std::move(text);
            answer->error = std::move(error);
        });
        return answer;
    }

    // The assertion on error stops the check before error is dereferenced when no error came.
    static void expectFailure(const Answer& answer, const std::string& label = "") {
        EXPECT_TRUE(answer.called) << label;
        EXPECT_FALSE(answer.text) << label;
        ASSERT_TRUE(answer.error) << label;
        EXPECT_EQ(answer.error->domain, "HalvoDesktop") << label;
        EXPECT_EQ(answer.error->code, 1) << label;
        EXPECT_EQ(answer.error->description, "Desktop operation failed.") << label;
    }
    static void expectText(const Answer& answer, const std::string& text, const std::string& label = "") {
        EXPECT_TRUE(answer.called) << label;
        EXPECT_FALSE(answer.error) << label;
        EXPECT_EQ(answer.text, text) << label;
    }

    // Members are built in declaration order, so loop_ must stay above installedLoop_, which is
    // built from it.
    MainLoop loop_;
    ScopedMainLoop installedLoop_;
    std::filesystem::path dir_;
    std::optional<UserDefaults> defaults_;
    std::optional<AppService> loginItem_;
    Application application_;
    Application* previousApplication_ = nullptr;
    StatusBar statusBar_;
    HalvoDesktopHost core_;
    HalvoDesktopHost* previousCore_ = nullptr;
    std::shared_ptr<FakeVpnControl> vpn_ = std::make_shared<FakeVpnControl>();
    std::shared_ptr<FakeAtlasProbes> probes_ = std::make_shared<FakeAtlasProbes>();
    std::shared_ptr<const Image> templateImage_;
    int templateLoads_ = 0;
    ScopedObservation windowShows_;
    std::vector<const void*> shownObjects_;
    // Declared last, so it is the first member destroyed, although the destructor already releases
    // it.
    std::shared_ptr<DesktopShell> shell_;
};

}  // namespace halvo::testing
