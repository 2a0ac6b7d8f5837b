/*
 * Builds and launches the desktop application. The constructor fills each empty environment slot
 * with a system default. launch sets the delegate and menu, then creates the window, its surface
 * and the startup cover, and keeps the surface's cover picture in step with the cover. It then
 * starts the script host and makes the root view. Finally it posts the window to the desktop shell
 * for the next loop turn.
 */
#include "App/Desktop/HalvoVPNApp.h"

#include "App/Connection/HalvoDesktopHost.h"
#include "App/Desktop/ApplicationIcon.h"
#include "App/Desktop/DesktopShell.h"

namespace halvo {

HalvoVPNApp::HalvoVPNApp(std::shared_ptr<AppDelegate> delegate, Environment environment)
    : delegate_(std::move(delegate)), env_(std::move(environment)) {
    // Only empty slots get defaults, so callers can supply their own application, centre, loop,
    // icon or surface maker.
    if (!env_.application) env_.application = &Application::shared();
    if (!env_.notificationCenter) env_.notificationCenter = &NotificationCenter::defaultCenter();
    if (!env_.loop) env_.loop = &MainLoop::main();
    if (!env_.icon) env_.icon = [] { return sharedApplicationIcon(); };
    if (!env_.makeSurface) env_.makeSurface = [](std::shared_ptr<Window> window) {
        return makeInMemoryWindowSurface(std::move(window));
    };
}

HalvoVPNApp::~HalvoVPNApp() {
    // cover_ exists only after launch; the observer is removed here, before surface_, which it
    // points at, is destroyed.
    if (cover_) cover_->removeObserver(coverObservation_);
}

// Built as five attributed pieces: only the first sets a font, and the second and fourth carry
// links.
AttributedString HalvoVPNApp::aboutCredits() {
    // The geolocation data is MaxMind's GeoLite (from Debian's
    // geoip-database), whose licence asks for this acknowledgement wherever
    // the data is mentioned; its full notice ships as DataNotices.txt.
    AttributedString credits;
    credits.append({"This product includes ", Font::systemFont(Font::smallSystemFontSize), std::nullopt});
    credits.append({"GeoLite data created by MaxMind", std::nullopt, std::string(kDataSetLink)});
    credits.append({", available from http://maxmind.com/ (Copyright 2007-2015 MaxMind LLC; converted, notice in "
                    "DataNotices.txt) \u00B7 Map: ",
                    std::nullopt, std::nullopt});
    credits.append({"Natural Earth", std::nullopt, std::string(kMapDataLink)});
    credits.append({" (public domain)", std::nullopt, std::nullopt});
    return credits;
}

void HalvoVPNApp::showAboutPanel(Application& application) {
    AboutPanelOptions options;
    options.credits = aboutCredits();
    application.orderFrontStandardAboutPanel(options);
}

std::shared_ptr<Menu> HalvoVPNApp::makeMainMenu() {
    Application* application = env_.application;
    // Copied as plain pointers; with no override, DesktopShell::shared() is asked when the item is
    // chosen, not when the menu is built.
    DesktopShell* shellOverride = env_.shell;
    auto appMenu = std::make_shared<Menu>("HalvoVPN");
    appMenu->addItem(MenuItem::make("About HalvoVPN", [application](MenuItem&) { showAboutPanel(*application); }));
    appMenu->addItem(MenuItem::make(
        "Show HalvoVPN",
        [shellOverride](MenuItem&) { (shellOverride ? *shellOverride : DesktopShell::shared()).core().showWindow(); },
        "0"));
    appMenu->addItem(MenuItem::separator());
    appMenu->addItem(MenuItem::make("Quit HalvoVPN", [application](MenuItem&) { application->terminate(); }, "q"));

    auto item = MenuItem::make("HalvoVPN");
    item->setSubmenu(std::move(appMenu));
    auto bar = std::make_shared<Menu>();
    bar->addItem(std::move(item));
    return bar;
}

void HalvoVPNApp::launch() {
    // Later calls return at once, so the window, cover and root view are made only once.
    if (launched_) return;
    launched_ = true;
    Application& application = *env_.application;
    // Delegate and menu are in place before finishLaunching.
    application.setDelegate(delegate_);
    application.setMainMenu(makeMainMenu());
    application.finishLaunching();

    window_ = Window::make(kDefaultContentSize, kWindowTitle);
    window_->setIdentifier(kSceneIdentifier);
    application.addWindow(window_);
    surface_ = env_.makeSurface(window_);
    // The cover is attached only after the window is added. attach starts the failure wait only if
    // the window is already visible.
    cover_.emplace(env_.icon(), *env_.notificationCenter, *env_.loop);
    cover_->attach(window_);
    // With no surface, the cover still exists and still times out, but nothing draws it.
    if (surface_) {
        // The current picture is set first, because the observer fires only on later changes.
        surface_->setCover(cover_->picture());
        WindowSurface* surface = surface_.get();
        coverObservation_ = cover_->addObserver([surface](const StartupCover& cover) { surface->setCover(cover.picture()); });
    }

    ScriptHost& factory = delegate_->factory();
    // A host that is already running is not restarted.
    if (!factory.isRunning()) factory.start();
    rootView_ = factory.makeRootView(kRootModuleName);

    // The root view hands its window to the desktop host one turn later.
    std::weak_ptr<Window> weakWindow = window_;
    DesktopShell* shellOverride = env_.shell;
    // The window is held weakly; if it is gone by the next turn, the shell's install receives
    // null.
    env_.loop->post([weakWindow, shellOverride] {
        (shellOverride ? *shellOverride : DesktopShell::shared()).install(weakWindow.lock());
    });
}

}  // namespace halvo
