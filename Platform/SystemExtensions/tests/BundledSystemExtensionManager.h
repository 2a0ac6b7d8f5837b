#pragma once

// BundledSystemExtensionManager: a stand-in for the system-extension
// service, for tests. An activation succeeds when the application bundle
// ships the extension at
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

#include "Platform/SystemExtensions/SystemExtensionManager.h"

namespace halvo {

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
