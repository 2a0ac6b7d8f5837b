/*
 * Sets up the application's script host and answers the application's lifecycle questions. The
 * constructor fills the icon and module-registration defaults, makes the script host on the given
 * or main loop, registers its modules and records appStarted; the later callbacks set the icon,
 * record activation, reopen the window and hand termination to the desktop shell.
 */
#include "App/Desktop/AppDelegate.h"

#include "App/Connection/HalvoDesktopHost.h"
#include "App/AtlasExplorer/HalvoConnectionAtlasManager.h"
#include "App/Connection/HalvoVpnBridge.h"
#include "App/Desktop/ApplicationIcon.h"
#include "App/Desktop/DesktopShell.h"
#include "App/Desktop/HalvoDesktopBridge.h"
#include "Platform/Foundation/Bundle.h"
#include "VpnCore/Diagnostics/DiagnosticLog.h"

namespace halvo {

std::optional<std::filesystem::path> ReactDelegate::bundleURL() const {
    return bundle_.urlForResource("main", "jsbundle");
}

std::filesystem::path ReactDelegate::bundleLocation() const { return bundle_.resourcesPath() / "main.jsbundle"; }

AppDelegate::AppDelegate(Environment environment)
    : env_(std::move(environment)), reactDelegate_(env_.bundle ? *env_.bundle : Bundle::main()) {
    if (!env_.icon) env_.icon = [] { return sharedApplicationIcon(); };
    if (!env_.registerModules) env_.registerModules = &AppDelegate::registerNativeModules;
    // Built after the defaults are filled, so registerModules is never empty when it is called on
    // the new host.
    factory_ = std::make_unique<ScriptHost>(env_.loop ? *env_.loop : MainLoop::main());
    env_.registerModules(*factory_);
    DiagnosticLog::shared().record(DiagnosticEvent::appStarted);
}

void AppDelegate::registerNativeModules(ScriptHost& host) {
    host.registerModule<HalvoDesktopBridge>();
    host.registerModule<HalvoVpnBridge>();
    host.registerViewManager<HalvoConnectionAtlasManager>();
}

DesktopShell& AppDelegate::shell() const { return env_.shell ? *env_.shell : DesktopShell::shared(); }

void AppDelegate::applicationDidFinishLaunching(Application& app) {
    if (auto icon = env_.icon()) app.setApplicationIconImage(std::move(icon));
}

void AppDelegate::applicationDidBecomeActive(Application&) {
    DiagnosticLog::shared().record(DiagnosticEvent::appBecameActive);
}

bool AppDelegate::applicationShouldHandleReopen(Application&, bool) {
    // Reopen always shows the window and reports the event handled.
    shell().core().showWindow();
    return true;
}

TerminateReply AppDelegate::applicationShouldTerminate(Application& app) {
    // The application waits for the quit flow, which disconnects first.
    shell().quit([&app](bool mayTerminate) { app.replyToApplicationShouldTerminate(mayTerminate); });
    return TerminateReply::later;
}

}  // namespace halvo
