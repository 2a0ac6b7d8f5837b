#pragma once

// SystemExtensionManager: the service that activates the system extensions an
// application ships. submitRequest() returns at once; the outcome reaches the
// request's delegate on the request's queue.
//
// BundledSystemExtensionManager is this machine's service: an activation
// succeeds when the application bundle ships the extension at
// Contents/Library/SystemExtensions/<identifier>.systemextension with that
// bundle identifier, and the approval policy allows it:
//  - approved: activated at once;
//  - needsUserApproval: the delegate hears requestNeedsUserApproval and the
//    request waits for approvePendingRequests() or denyPendingRequests();
//  - afterReboot: finishes with willCompleteAfterReboot, nothing activated;
//  - forbidden: fails with forbiddenBySystemPolicy.
// When another version (by CFBundleVersion and CFBundleShortVersionString)
// is active, the delegate is asked first; `cancel` fails the request with
// requestCanceled. The same version activates again without asking.
// Which extensions are active is kept for the manager's lifetime.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

enum class SystemExtensionApproval { approved, needsUserApproval, afterReboot, forbidden };

class BundledSystemExtensionManager : public SystemExtensionManager,
                                      public std::enable_shared_from_this<BundledSystemExtensionManager> {
public:
    explicit BundledSystemExtensionManager(std::filesystem::path applicationBundle,
                                           SystemExtensionApproval approval = SystemExtensionApproval::approved)
        : applicationBundle_(std::move(applicationBundle)), approval_(approval) {}

    void setApproval(SystemExtensionApproval approval) { approval_ = approval; }

    void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override;

    // The user's answer to every request waiting for approval, oldest first.
    void approvePendingRequests();
    void denyPendingRequests();
    [[nodiscard]] std::size_t pendingRequestCount() const { return pending_.size(); }

    [[nodiscard]] std::optional<SystemExtensionProperties> activeExtension(const std::string& identifier) const;
    void setActiveExtensionForTesting(SystemExtensionProperties properties);

private:
    struct Pending {
        std::shared_ptr<SystemExtensionRequest> request;
        SystemExtensionProperties properties;
    };
    void process(const std::shared_ptr<SystemExtensionRequest>& request);
    void activate(const std::shared_ptr<SystemExtensionRequest>& request, const SystemExtensionProperties& properties);

    std::filesystem::path applicationBundle_;
    SystemExtensionApproval approval_;
    std::vector<Pending> pending_;
    std::map<std::string, SystemExtensionProperties> active_;
};

}  // namespace halvo
