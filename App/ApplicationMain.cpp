#include "App/ApplicationMain.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "App/AtlasExplorer/AtlasWindowPlacement.h"
#include "App/AtlasExplorer/HalvoConnectionAtlasView.h"
#include "App/Console/ConsoleAtlasSnapshots.h"
#include "App/Console/ConsoleInput.h"
#include "App/Console/ConsoleOutput.h"
#include "App/Console/ConsoleScreen.h"
#include "App/Console/ConsoleSession.h"
#include "App/Desktop/AppDelegate.h"
#include "App/Desktop/DesktopShell.h"
#include "App/Desktop/HalvoVPNApp.h"
#include "App/Desktop/ScriptInterface.h"
#include "App/Desktop/TrayPanel.h"
#include "App/Desktop/TrayPresentation.h"
#include "App/LaunchOptions.h"
#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/GtkApplicationHost.h"
#include "Platform/AppKit/GtkWindowSurface.h"
#include "Platform/AppKit/Png.h"
#include "Platform/AppKit/StatusBar.h"
#include "Platform/AppKit/TerminationSignals.h"
#include "Platform/Foundation/ApplicationSupport.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/ProjectVersion.h"
#include "Platform/NetworkExtension/ExtensionProcessTunnelService.h"
#include "Platform/NetworkExtension/TunnelServiceNotice.h"
#include "Platform/NetworkExtension/TunnelConfigurationStore.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/StatusNotifier/StatusNotifierTray.h"
#include "Platform/WebKit/GLibMainContextDriver.h"
#include "Platform/WebKit/WebView.h"
#include "VpnCore/Diagnostics/DiagnosticLog.h"

namespace halvo {

namespace {

// The window a person sees: a GTK window where a display can be had, else
// the in-memory one.
std::unique_ptr<WindowSurface> makeWindowSurface(MainLoop& loop, std::shared_ptr<Window> window) {
    if (gtkDisplayAvailable()) {
        if (auto driver = GLibMainContextDriver::forLoop(loop)) {
            GtkWindowSurface::Driver stepping{[driver] { driver->kick(); }, driver};
            if (auto surface = GtkWindowSurface::make(window, std::move(stepping))) return surface;
        }
    }
    return makeInMemoryWindowSurface(std::move(window));
}

// Writes the window as it is on screen beside the tray icons as Window.png.
void writeWindowScreenshot(WindowSurface* surface, const std::optional<std::filesystem::path>& folder,
                           const std::function<void(const nlohmann::ordered_json&)>& print) {
    auto fail = [&](const std::string& why) { print(nlohmann::ordered_json{{"ui", "windowScreenshot"}, {"error", why}}); };
    if (!folder) return fail("no --tray-icons folder to write it to");
    if (!surface || !surface->isOnScreen()) return fail("the window is not on a display");
    auto image = surface->capture();
    if (!image || image->representations().empty()) return fail("the window could not be read");
    std::error_code made;
    std::filesystem::create_directories(*folder, made);
    const auto file = *folder / "Window.png";
    if (auto written = writePng(file, image->representations().front().bitmap)) return fail(written.message());
    print(nlohmann::ordered_json{{"ui", "windowScreenshot"}, {"file", file.string()}});
}

std::unique_ptr<GtkApplicationHost> startDesktopHost(MainLoop& loop, Application& application,
                                                     const LaunchOptions& options, GtkApplicationHost::Role& role) {
    GtkApplicationHost::Options hostOptions;
    hostOptions.applicationId = Bundle::main().bundleIdentifier().value_or("");
    hostOptions.unique = !options.console;
    hostOptions.activateRunning = !options.loginStart;
    if (auto driver = GLibMainContextDriver::forLoop(loop)) hostOptions.driver = {[driver] { driver->kick(); }, driver};
    return GtkApplicationHost::start(application, std::move(hostOptions), role);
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
    if (options.version) {
        std::cout << "HalvoVPNMac (HalvoVPN) " << halvo::projectVersion() << "\n";
        return 0;
    }

    // A person's start shows the interface script in a window: without a
    // display there is nothing to show it on. The console runs headless.
    if (!options.console && !gtkDisplayAvailable()) {
        std::cerr << "HalvoVPNMac: no display to show HalvoVPN on (DISPLAY or WAYLAND_DISPLAY is not set, or it "
                     "cannot be opened). Start HalvoVPN from a desktop session, or use --console for a headless run.\n";
        return 1;
    }

    // A reader of the console that went away must not end the application.
    ::signal(SIGPIPE, SIG_IGN);
    (void)DiagnosticLog::configureShared(DiagnosticProcess::app);

    MainLoop& loop = MainLoop::main();
    Application& application = Application::shared();

    // ---- the application on the desktop (Platform/AppKit/GtkApplicationHost.h)
    // One HalvoVPN per session: a second launch hands over to the running
    // one, which shows its window as a reopen does, and ends here; a start
    // at login while one runs changes nothing. Console runs are developer
    // sessions of their own.
    GtkApplicationHost::Role role = GtkApplicationHost::Role::primary;
    std::unique_ptr<GtkApplicationHost> desktopHost = startDesktopHost(loop, application, options, role);
    if (role == GtkApplicationHost::Role::handedOver) return 0;
    // ----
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

    // Pages are drawn off screen until they are placed in the window; with a
    // tray-icon folder the atlas is also written there as a picture.
    setSystemWebViewPresentation(WebViewPresentation::offscreen);
    AtlasWindowPlacement placement;
    if (gtkDisplayAvailable()) placement.routeInput();
    std::shared_ptr<ConsoleAtlasSnapshots> snapshots;
    if (options.trayIconFolder)
        snapshots = ConsoleAtlasSnapshots::make(*options.trayIconFolder, print, NotificationCenter::defaultCenter());

    // With a display the menu-bar item is also a real item in the panel.
    const auto panelTray = showTrayInPanel(statusBar, loop, [print](const std::string& message) {
        std::cerr << "HalvoVPNMac: " << message << "\n";
        print(nlohmann::ordered_json{{"ui", "trayItem"}, {"trayItem", {{"shown", false}, {"reason", message}}}});
    });

    auto delegate = std::make_shared<AppDelegate>();
    HalvoVPNApp::Environment appEnvironment;
    appEnvironment.makeSurface = [&loop](std::shared_ptr<Window> window) {
        return makeWindowSurface(loop, std::move(window));
    };
    HalvoVPNApp app(delegate, std::move(appEnvironment));

    std::shared_ptr<ConsoleSession> session;
    if (options.console) {
        ConsoleSession::Environment environment;
        environment.loop = &loop;
        environment.application = &application;
        environment.statusBar = &statusBar;
        environment.host = &delegate->factory();
        environment.window = [&app] { return app.window(); };
        environment.rootView = [&app] { return app.rootView(); };
        environment.placeView = [snapshots, &placement, &app](ScriptView& view, const std::shared_ptr<Window>& window) {
            auto* atlas = dynamic_cast<HalvoConnectionAtlasView*>(&view);
            if (!atlas) return;
            placement.place(atlas->shared_from_this(), window, window == app.window() ? app.surface() : nullptr);
            if (snapshots) snapshots->watch(atlas->shared_from_this());
        };
        environment.screenshot = [&app, folder = options.trayIconFolder, print] {
            writeWindowScreenshot(app.surface(), folder, print);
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
    // The window's menu, shortcuts and icon (GtkApplicationHost.h).
    if (desktopHost) desktopHost->adopt(app.surface());

    // The interface script, unless the console stands in for it.
    std::shared_ptr<ScriptInterface> interface;
    if (!options.console) {
        ScriptInterface::Environment environment;
        environment.host = &delegate->factory();
        environment.root = app.rootView();
        environment.window = app.window();
        environment.surface = app.surface();
        environment.cover = app.cover();
        environment.placement = &placement;
        environment.bundle = delegate->reactDelegate().bundleURL();
        environment.bundleLocation = delegate->reactDelegate().bundleLocation();
        const char* inspector = std::getenv("HALVO_WEB_INSPECTOR");
        environment.inspector = inspector && std::string_view(inspector) == "1";
        if (auto data = applicationSupportDirectory()) environment.websiteData = *data / "HalvoVPN" / "Interface";
        environment.report = [](const std::string& line) { std::cerr << "HalvoVPNMac: " << line << std::endl; };
        interface = ScriptInterface::start(std::move(environment));
        if (!interface) {
            std::cerr << "HalvoVPNMac: the interface cannot run here: no web engine could be started on this display.\n";
            return 1;
        }
    }
    // For the start-up benchmark: one line once the cover lifted.
    ObserverToken startupReport{};
    StartupCover* cover = app.cover();
    const char* reportStartup = std::getenv("HALVO_REPORT_STARTUP");
    if (cover && reportStartup && std::string_view(reportStartup) == "1") {
        startupReport = cover->addObserver([reported = false](const StartupCover& c) mutable {
            if (reported || c.isCovering()) return;
            reported = true;
            std::cerr << "HalvoVPNMac: interface up" << std::endl;
        });
    }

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

    if (cover && reportStartup) cover->removeObserver(startupReport);
    if (input) input->stop();
    application.removeObserver(termination);
    if (screen) screen->watchCover(nullptr);
    return 0;
}

}  // namespace halvo
