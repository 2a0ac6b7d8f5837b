// The shell over the real VPN host (App/Connection) and its tunnel store on
// an in-process tunnel service: the close and quit flows disconnect through
// the host, VPN starts stay blocked until the window is next shown, and atlas
// reads reach the tunnel.

#include <gtest/gtest.h>

#include "App/Connection/tests/HostFixture.h"
#include "App/Desktop/DesktopShell.h"
#include "App/Desktop/VpnHostControl.h"
#include "App/Desktop/tests/DesktopShellFixture.h"
#include "Platform/AppKit/Application.h"
#include "Platform/ServiceManagement/AppService.h"

namespace halvo {
namespace {

// Fixture that puts a DesktopShell over HostTest's desktop core, loop and defaults. It uses a
// VpnHostControl and fake atlas probes, and stubs out atlas egress and direct traffic so that no
// atlas route or country lookup ever succeeds.
class ShellOverVpnHostTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // Keeps the previous shared application so TearDown can restore it once the shell is gone.
        previousApplication_ = Application::setSharedForTesting(&application_);
        loginItem_.emplace(LoginItemConfiguration{});
        DesktopShell::Environment environment;
        environment.core = &desktop;
        environment.application = &application_;
        environment.statusBar = &statusBar_;
        environment.defaults = defaults_.get();
        environment.loginItem = &*loginItem_;
        environment.loop = &loop;
        environment.vpn = std::make_shared<VpnHostControl>();
        environment.probes = std::make_shared<testing::FakeAtlasProbes>();
        AtlasEgressRoute::Environment egress;
        // Egress stubs: a trace finds nothing, no interface matches, and background work is
        // dropped unrun, so no egress result ever arrives.
        egress.trace = [](const std::string&, const AtlasTrace::Interface&, const AtlasTrace::CancelTest&) {
            return std::optional<AtlasTrace::Result>();
        };
        egress.match = [](std::uint32_t, bool) { return std::optional<AtlasTrace::Interface>(); };
        egress.background = [](std::function<void()>) {};
        egress.loop = &loop;
        environment.atlasEgress = std::make_unique<AtlasEgressRoute>(std::move(egress));
        // Direct traffic gets no country index.
        environment.atlasDirect = std::make_unique<AtlasDirectTraffic>([] { return std::optional<AtlasCountryIndex>(); });
        environment.trayTemplate = [] { return std::make_shared<const Image>(Size{22, 22}); };
        // The window is added to the application before the shell installs on it, so the shell
        // sees a window the application already holds.
        shell_ = DesktopShell::make(std::move(environment));
        window_ = Window::make({420, 740});
        application_.addWindow(window_);
        shell_->install(window_);
    }
    void TearDown() override {
        // The shell is released first, while the fixture's application is still the shared one;
        // then the previous application is restored.
        shell_.reset();
        Application::setSharedForTesting(previousApplication_);
        HostTest::TearDown();
    }

    Application application_;
    Application* previousApplication_ = nullptr;
    StatusBar statusBar_;
    // Optional, so the AppService is built in SetUp rather than with the fixture.
    std::optional<AppService> loginItem_;
    std::shared_ptr<DesktopShell> shell_;
    std::shared_ptr<Window> window_;
};

TEST_F(ShellOverVpnHostTest, AfterACloseToTheMenuBarConnectsAreRefusedUntilTheWindowIsShown) {
    grant();
    ASSERT_EQ(connect("de-1", "client\n").at("errorCode"), nullptr);
    ASSERT_EQ(session()->status(), VpnStatus::connected);

    window_->performClose();
    // Waits until the desktop core has finished its close flow, which includes the disconnect
    // checked below.
    settle([&] { return !desktop.closingWindow(); });
    EXPECT_FALSE(window_->isOrderedIn());
    EXPECT_EQ(session()->status(), VpnStatus::disconnected);

    // With the window closed to the menu bar, a connect is answered "cancelled" rather than
    // starting.
    auto refused = connect("de-1", "client\n");
    EXPECT_EQ(refused.at("errorCode"), "cancelled");

    // The menu's toggle shows the window first, so the script's connect goes through.
    std::vector<std::string> commands;
    // Records menu commands so the test can check that choosing the item reached the desktop as
    // "toggle".
    desktop.setActionHandler([&](const std::string& id) { commands.push_back(id); });
    // Gives the tray a disconnected, connectable state before the menu item is chosen.
    shell_->invoke("updateTray", R"({"state":"disconnected","canConnect":true})",
                   [](std::optional<std::string>, std::optional<PlatformError>) {});
    ASSERT_TRUE(shell_->statusItem()->chooseMenuItem("toggle"));
    EXPECT_EQ(commands, std::vector<std::string>{"toggle"});
    EXPECT_TRUE(window_->isVisible());
    EXPECT_EQ(connect("de-1", "client\n").at("errorCode"), nullptr);
}

TEST_F(ShellOverVpnHostTest, QuitDisconnectsThroughTheHostBeforeTerminating) {
    grant();
    ASSERT_EQ(connect("de-1", "client\n").at("errorCode"), nullptr);
    std::optional<bool> mayTerminate;
    shell_->quit([&](bool yes) { mayTerminate = yes; });
    // Checked right after quit, before settling: starts are refused as soon as the quit flow
    // begins.
    EXPECT_EQ(connect("de-1", "client\n").at("errorCode"), "cancelled");
    settle([&] { return mayTerminate.has_value(); });
    EXPECT_EQ(mayTerminate, true);
    EXPECT_EQ(session()->status(), VpnStatus::disconnected);
    EXPECT_TRUE(shell_->statusItem()->isRemoved());
}

TEST_F(ShellOverVpnHostTest, AtlasReadsReachTheTunnelAndStopsTellIt) {
    grant();
    ASSERT_EQ(connect("de-1", "client\n").at("errorCode"), nullptr);
    AtlasTrafficSnapshot snapshot;
    snapshot.destinations = std::vector<AtlasTrafficSnapshot::Destination>{};
    const std::string text = snapshot.toJSONText();
    // Every message to the tunnel is answered with an empty traffic snapshot, whatever it asks.
    session()->responder = [text](const MessageData&) { return MessageData(text.begin(), text.end()); };

    std::optional<std::string> answer;
    shell_->invoke("readAtlasTraffic", R"({"source":"vpn"})",
                   [&](std::optional<std::string> t, std::optional<PlatformError>) { answer = t; });
    settle([&] { return answer.has_value(); });
    // An answer other than "null" shows that the shell returned the tunnel's reply.
    EXPECT_NE(answer, "null");
    ASSERT_FALSE(session()->messages.empty());
    EXPECT_EQ(std::string(session()->messages.back().message.begin(), session()->messages.back().message.end()),
              "atlas-traffic-v4");

    shell_->invoke("stopAtlasTraffic", "{}", [](std::optional<std::string>, std::optional<PlatformError>) {});
    // No answer is awaited; running the loop until idle is enough for the stop message to be sent.
    loop.runUntilIdle();
    EXPECT_EQ(std::string(session()->messages.back().message.begin(), session()->messages.back().message.end()),
              "atlas-traffic-stop");

    // With the tunnel up the direct source is refused.
    std::optional<std::string> direct;
    shell_->invoke("readAtlasTraffic", R"({"source":"direct"})",
                   [&](std::optional<std::string> t, std::optional<PlatformError>) { direct = t; });
    // Checked without settling, so the refusal of the direct source arrives synchronously from
    // invoke.
    EXPECT_EQ(direct, "null");
}

}  // namespace
}  // namespace halvo
