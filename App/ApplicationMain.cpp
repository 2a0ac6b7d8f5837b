#include "App/ApplicationMain.h"

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "App/AtlasExplorer/AppKitAtlasViewWindow.h"
#include "App/AtlasExplorer/HalvoConnectionAtlasView.h"
#include "App/ConsoleAtlasSnapshots.h"
#include "App/ConsoleInput.h"
#include "App/ConsoleOutput.h"
#include "App/ConsoleScreen.h"
#include "App/ConsoleSession.h"
#include "App/Desktop/AppDelegate.h"
#include "App/Desktop/DesktopShell.h"
#include "App/Desktop/HalvoVPNApp.h"
#include "App/Desktop/TrayPanel.h"
#include "App/Desktop/TrayPresentation.h"
#include "App/LaunchOptions.h"
#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/StatusBar.h"
#include "Platform/AppKit/TerminationSignals.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/NetworkExtension/ExtensionProcessTunnelService.h"
#include "Platform/NetworkExtension/TunnelServiceNotice.h"
#include "Platform/NetworkExtension/TunnelConfigurationStore.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/StatusNotifier/StatusNotifierTray.h"
#include "Platform/WebKit/WebView.h"
#include "VpnCore/Diagnostics/DiagnosticLog.h"

namespace halvo {

namespace {

// The script lays its atlas view out over the window's content.
void placeScriptView(ScriptView& view, const std::shared_ptr<Window>& window) {
    auto* atlas = dynamic_cast<HalvoConnectionAtlasView*>(&view);
    if (!atlas) return;
    atlas->setFrame(window->contentLayoutRect());
    atlas->moveToWindow(std::make_shared<AppKitAtlasViewWindow>(window));
}

std::vector<std::pair<std::string, std::shared_ptr<Image>>> trayLooks() {
    std::vector<std::pair<std::string, std::shared_ptr<Image>>> looks;
    for (const auto& [look, image] : DesktopShell::shared().trayImages())
        looks.emplace_back(std::string(trayCaseName(look)), image);
    return looks;
}

}  // namespace

int runHalvoVpnMac(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = parseLaunchOptions(arguments);
    if (auto* problem = std::get_if<std::string>(&parsed)) {
        std::cerr << "HalvoVPNMac: " << *problem << "\n" << kLaunchUsage;
        return 2;
    }
    const auto options = std::get<LaunchOptions>(parsed);
    if (options.help) {
        std::cout << kLaunchUsage;
        return 0;
    }

    // A reader of the console that went away must not end the application.
    ::signal(SIGPIPE, SIG_IGN);
    (void)DiagnosticLog::configureShared(DiagnosticProcess::app);

    MainLoop& loop = MainLoop::main();
    Application& application = Application::shared();
    StatusBar& statusBar = StatusBar::system();
    // Before the VPN host is first used: tunnels run in the extension
    // program shipped inside this bundle (as the machine's tunnel service
    // in the system-extension build).
    TunnelConfigurationStore::shared()->setService(std::make_shared<ExtensionProcessTunnelService>(Bundle::main()));

    auto signals = TerminationSignals::install(loop, application);
    if (!signals) std::cerr << "HalvoVPNMac: termination signals stay unhandled: " << signals.error().message() << "\n";

    ConsoleOutput output(STDOUT_FILENO);
    const bool console = options.console;
    auto print = [&output, console](const nlohmann::ordered_json& line) {
        if (console) output.print(line);
    };
    // Why the tunnel service will not run this user's tunnels, as a person
    // is told it.
    NotificationCenter& center = NotificationCenter::defaultCenter();
    const ScopedObservation serviceNotices(
        center, center.addObserver(kTunnelServiceNoticeNotification, nullptr, [&print](const Notification& notice) {
            print(nlohmann::ordered_json{{"ui", "tunnelService"}, {"tunnelService", notice.userInfo}});
        }));

    // The console has no screen of its own: pages are drawn off screen, and
    // with a tray-icon folder the atlas is written there as a picture.
    if (options.console) setSystemWebViewPresentation(WebViewPresentation::offscreen);
    std::shared_ptr<ConsoleAtlasSnapshots> snapshots;
    if (options.trayIconFolder)
        snapshots = ConsoleAtlasSnapshots::make(*options.trayIconFolder, print, NotificationCenter::defaultCenter());

    // With a display the menu-bar item is also a real item in the panel.
    const auto panelTray = showTrayInPanel(statusBar, loop, [print](const std::string& message) {
        std::cerr << "HalvoVPNMac: " << message << "\n";
        print(nlohmann::ordered_json{{"ui", "trayItem"}, {"trayItem", {{"shown", false}, {"reason", message}}}});
    });

    auto delegate = std::make_shared<AppDelegate>();
    HalvoVPNApp app(delegate);

    std::shared_ptr<ConsoleSession> session;
    if (options.console) {
        ConsoleSession::Environment environment;
        environment.loop = &loop;
        environment.application = &application;
        environment.statusBar = &statusBar;
        environment.host = &delegate->factory();
        environment.window = [&app] { return app.window(); };
        environment.rootView = [&app] { return app.rootView(); };
        environment.placeView = [snapshots](ScriptView& view, const std::shared_ptr<Window>& window) {
            placeScriptView(view, window);
            auto* atlas = dynamic_cast<HalvoConnectionAtlasView*>(&view);
            if (atlas && snapshots) snapshots->watch(atlas->shared_from_this());
        };
        environment.viewUpdated = [snapshots](ScriptView& view) {
            auto* atlas = dynamic_cast<HalvoConnectionAtlasView*>(&view);
            if (atlas && snapshots) snapshots->stateChanged(*atlas);
        };
        environment.print = print;
        session = ConsoleSession::make(std::move(environment));
        session->attach();
    }

    const ObserverToken termination = application.addObserver([&loop](Application&, ApplicationChange change) {
        if (change == ApplicationChange::terminated) loop.stop();
    });

    app.launch();

    // Watched from here on: what launching set up before the window was
    // adopted was never on screen.
    std::shared_ptr<ConsoleScreen> screen;
    if (options.console || options.trayIconFolder) {
        ConsoleScreen::Environment environment;
        environment.loop = &loop;
        environment.application = &application;
        environment.statusBar = &statusBar;
        environment.print = print;
        environment.trayIconFolder = options.trayIconFolder;
        environment.trayLooks = trayLooks;
        screen = ConsoleScreen::make(std::move(environment));
        screen->attach();
        screen->watchCover(app.cover());
    }

    std::shared_ptr<ConsoleInput> input;
    if (session) {
        std::weak_ptr<ConsoleSession> weakSession = session;
        ConsoleInput::Handlers handlers;
        handlers.onLine = [weakSession](std::string line) {
            if (auto s = weakSession.lock()) s->takeLine(std::move(line));
        };
        handlers.onTooLong = [weakSession] {
            if (auto s = weakSession.lock()) s->takeTooLongLine();
        };
        handlers.onEnd = [weakSession] {
            if (auto s = weakSession.lock()) s->takeEndOfInput();
        };
        input = ConsoleInput::make(STDIN_FILENO, std::move(handlers), loop);
        session->start();
        input->start();
    }

    loop.run();

    if (input) input->stop();
    application.removeObserver(termination);
    if (screen) screen->watchCover(nullptr);
    return 0;
}

}  // namespace halvo
