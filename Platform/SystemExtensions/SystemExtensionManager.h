#pragma once

// SystemExtensionManager: the service that activates the system extensions an
// application ships. submitRequest() returns at once; the outcome reaches the
// request's delegate on the request's queue.
// The machine's own is ServiceSystemExtensionManager (a root systemd
// service an administrator approves).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Runtime/Result.h"
#include "Platform/SystemExtensions/SystemExtensionRequest.h"

namespace halvo {

class SystemExtensionManager {
public:
    virtual ~SystemExtensionManager() = default;

    // The process's manager: a ServiceSystemExtensionManager over the main
    // bundle and this machine, unless one was installed.
    [[nodiscard]] static std::shared_ptr<SystemExtensionManager> shared();
    // Installs `manager` as shared (nullptr: the default again).
    static void setSharedForTesting(std::shared_ptr<SystemExtensionManager> manager);

    // Main loop thread.
    virtual void submitRequest(std::shared_ptr<SystemExtensionRequest> request) = 0;
};

// The extension the application bundle at `applicationBundle` ships as
// `identifier`: extensionNotFound when it ships none there (or one with
// another identifier), extensionMissingIdentifier when it has none.
[[nodiscard]] Result<SystemExtensionProperties> shippedSystemExtension(
    const std::filesystem::path& applicationBundle, const std::string& identifier);

}  // namespace halvo
