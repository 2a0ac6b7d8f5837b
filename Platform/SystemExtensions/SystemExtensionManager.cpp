/*
 * Keeps one process-wide extension manager behind a mutex and finds the extension bundle an
 * application ships. shared() and setSharedForTesting() read and write the same pointer under the
 * same lock. The first shared() call, or the first after a reset with nullptr, builds the
 * service-backed default over the main bundle and this machine's main loop.
 * shippedSystemExtension() opens the bundle at the path systemExtensionPath() gives for the
 * application and identifier, checks that the bundle's identifier matches, and copies its version
 * keys into the answer.
 */
#include "Platform/SystemExtensions/SystemExtensionManager.h"

#include <mutex>

#include "Platform/Foundation/Bundle.h"
#include "Platform/SystemExtensions/BundleLocations.h"
#include "Platform/SystemExtensions/MachineServiceEnvironment.h"
#include "Platform/SystemExtensions/SystemExtensionError.h"

namespace halvo {

namespace {

// Guards both the lazy creation in shared() and the replacement in setSharedForTesting(), so two
// threads that call shared() first never build two managers.
std::mutex sharedMutex;
std::shared_ptr<SystemExtensionManager> sharedManager;  // GUARDED_BY(sharedMutex)

}  // namespace

std::shared_ptr<SystemExtensionManager> SystemExtensionManager::shared() {
    std::lock_guard lock(sharedMutex);
    // The pointer is null before first use and after setSharedForTesting(nullptr); in both cases
    // the default is built here, once, under the lock.
    if (!sharedManager) {
        // Here a system extension is a root systemd service that an
        // administrator approves.
        sharedManager = std::make_shared<ServiceSystemExtensionManager>(Bundle::main().bundlePath(),
                                                                        machineServiceEnvironment(MainLoop::main()));
    }
    // Answers a shared_ptr copy, so a caller keeps its manager alive even after a test installs
    // another one.
    return sharedManager;
}

void SystemExtensionManager::setSharedForTesting(std::shared_ptr<SystemExtensionManager> manager) {
    std::lock_guard lock(sharedMutex);
    // nullptr is allowed: the next shared() then builds the default again.
    sharedManager = std::move(manager);
}

Result<SystemExtensionProperties> shippedSystemExtension(const std::filesystem::path& applicationBundle,
                                                        const std::string& identifier) {
    const Bundle application(applicationBundle);
    const auto location = systemExtensionPath(application, identifier);
    auto shipped = openBundle(location);
    // A bundle that cannot be opened at the derived location counts as not shipped.
    if (!shipped) {
        return failure(systemExtensionError(SystemExtensionErrorCode::extensionNotFound,
                                            "The application does not ship the system extension."));
    }
    auto shippedIdentifier = shipped->bundleIdentifier();
    if (!shippedIdentifier) {
        return failure(systemExtensionError(SystemExtensionErrorCode::extensionMissingIdentifier,
                                            "The system extension has no bundle identifier."));
    }
    // A bundle with another identifier gets the same code as a missing one, extensionNotFound,
    // with its own message.
    if (*shippedIdentifier != identifier) {
        return failure(systemExtensionError(SystemExtensionErrorCode::extensionNotFound,
                                            "The shipped system extension has another identifier."));
    }
    // An absent version key becomes an empty string; url is the location derived above, not one
    // read from the bundle.
    return SystemExtensionProperties{*shippedIdentifier, shipped->stringForInfoKey("CFBundleVersion").value_or(""),
                                     shipped->stringForInfoKey("CFBundleShortVersionString").value_or(""),
                                     location};
}

}  // namespace halvo
