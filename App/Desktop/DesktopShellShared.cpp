/*
 * Hands out the process-wide DesktopShell. A shell installed for tests wins while one is set.
 * Otherwise a single shell is built on first use, wired to the system singletons, and kept for the
 * life of the process.
 */
#include <atomic>
#include <mutex>

#include "App/Connection/HalvoDesktopHost.h"
#include "App/Desktop/DesktopShell.h"
#include "App/Desktop/VpnHostControl.h"
#include "Platform/AppKit/Application.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/ServiceManagement/AppService.h"

namespace halvo {

namespace {
std::mutex installedMutex;
std::shared_ptr<DesktopShell> installedShell;  // GUARDED_BY(installedMutex)
}  // namespace

DesktopShell& DesktopShell::shared() {
    {
        std::lock_guard lock(installedMutex);
        // The installed shell is checked on every call, so setSharedForTesting takes effect at the
        // next call. The lock is released before the static is built.
        if (installedShell) return *installedShell;
    }
    // Never released: the window and the menu hold it weakly.
    static std::shared_ptr<DesktopShell>* const processShell = new std::shared_ptr<DesktopShell>([] {
        Environment environment;
        environment.core = &HalvoDesktopHost::shared();
        environment.application = &Application::shared();
        environment.statusBar = &StatusBar::system();
        environment.defaults = &UserDefaults::standard();
        environment.loginItem = &AppService::mainApp();
        environment.loop = &MainLoop::main();
        environment.vpn = std::make_shared<VpnHostControl>();
        environment.probes = DesktopAtlasProbes::system();
        environment.atlasEgress = std::make_unique<AtlasEgressRoute>();
        environment.atlasDirect = std::make_unique<AtlasDirectTraffic>();
        // Passed as a function, so the template image is loaded only when the tray images are
        // first built.
        environment.trayTemplate = [] { return sharedTrayTemplate(); };
        return make(std::move(environment));
    }());
    return **processShell;
}

// Setting nullptr makes shared() fall back to the process shell.
void DesktopShell::setSharedForTesting(std::shared_ptr<DesktopShell> shell) {
    std::lock_guard lock(installedMutex);
    installedShell = std::move(shell);
}

}  // namespace halvo
