/*
 * Simulates the system-extension service for tests. submitRequest only posts the work to the
 * request's queue; process then checks the shipped extension, the approval policy and any other
 * active version, and activate applies the policy. Requests waiting for the user sit in pending_
 * until approvePendingRequests or denyPendingRequests answers them all. active_ maps a bundle
 * identifier to the properties last activated under it, for the manager's lifetime.
 */
#include "Platform/SystemExtensions/tests/BundledSystemExtensionManager.h"

#include "Platform/SystemExtensions/RequestCallbacks.h"
#include "Platform/SystemExtensions/SystemExtensionError.h"

namespace halvo {

// A null request is dropped without a callback. The posted step holds the manager weakly, so a
// manager destroyed before the step runs does no work. It holds the request strongly, so the
// request lives until then.
void BundledSystemExtensionManager::submitRequest(std::shared_ptr<SystemExtensionRequest> request) {
    if (!request) return;
    // The service works after submitRequest returned, like the system's.
    request->queue().post([weakSelf = weak_from_this(), request] {
        if (auto self = weakSelf.lock()) self->process(request);
    });
}

void BundledSystemExtensionManager::process(const std::shared_ptr<SystemExtensionRequest>& request) {
    // A missing extension, or one whose Info.json names another identifier, fails the request with
    // the lookup's own error, before any policy is consulted.
    auto found = shippedSystemExtension(applicationBundle_, request->identifier());
    if (!found) {
        failRequest(request, found.error());
        return;
    }
    const SystemExtensionProperties properties = *found;
    // Points into the local copy `properties`, which outlives every use below.
    const std::string* identifier = &properties.bundleIdentifier;

    // Forbidden is checked before the replacement question, so under that policy the delegate is
    // never asked to replace anything.
    if (approval_ == SystemExtensionApproval::forbidden) {
        failRequest(request, systemExtensionError(SystemExtensionErrorCode::forbiddenBySystemPolicy,
                                           "System extensions are not allowed on this machine."));
        return;
    }
    // The delegate is asked only when an entry with the same identifier is active and its
    // CFBundleVersion or CFBundleShortVersionString differs. For example, active "3" against
    // shipped "2" asks, and equal strings go straight to activate.
    if (auto existing = activeExtension(*identifier);
        existing && (existing->bundleVersion != properties.bundleVersion ||
                     existing->bundleShortVersionString != properties.bundleShortVersionString)) {
        // The rest of the work follows from the answer.
        askToReplace(request, *existing, properties, [weakSelf = weak_from_this(), request, properties] {
            if (auto self = weakSelf.lock()) self->activate(request, properties);
        });
        return;
    }
    activate(request, properties);
}

void BundledSystemExtensionManager::activate(const std::shared_ptr<SystemExtensionRequest>& request,
                                             const SystemExtensionProperties& properties) {
    // approval_ is read now, not at submission, so setApproval between submitRequest and the
    // queued step takes effect.
    switch (approval_) {
        case SystemExtensionApproval::approved:
            active_[properties.bundleIdentifier] = properties;
            finishRequest(request, SystemExtensionRequestResult::completed);
            return;
        case SystemExtensionApproval::needsUserApproval:
            // active_ is not touched here. The entry is recorded only when approvePendingRequests
            // runs.
            pending_.push_back({request, properties});
            callRequestDelegate(request, [](SystemExtensionRequestDelegate& delegate, SystemExtensionRequest& r) {
                delegate.requestNeedsUserApproval(r);
            });
            return;
        case SystemExtensionApproval::afterReboot:
            // After reboot nothing is recorded in active_, so activeExtension still answers
            // nullopt.
            finishRequest(request, SystemExtensionRequestResult::willCompleteAfterReboot);
            return;
        case SystemExtensionApproval::forbidden:
            failRequest(request, systemExtensionError(SystemExtensionErrorCode::forbiddenBySystemPolicy,
                                               "System extensions are not allowed on this machine."));
            return;
    }
}

void BundledSystemExtensionManager::approvePendingRequests() {
    // pending_ is moved into a local before answering, so a callback that submits again lands in a
    // fresh pending_ and is not answered in this pass. The clear() gives the moved-from vector a
    // defined empty state.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& entry : pending) {
        active_[entry.properties.bundleIdentifier] = entry.properties;
        finishRequest(entry.request, SystemExtensionRequestResult::completed);
    }
}

void BundledSystemExtensionManager::denyPendingRequests() {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& entry : pending) {
        failRequest(entry.request, systemExtensionError(SystemExtensionErrorCode::authorizationRequired,
                                                 "The user did not approve the system extension."));
    }
}

std::optional<SystemExtensionProperties> BundledSystemExtensionManager::activeExtension(
    const std::string& identifier) const {
    auto it = active_.find(identifier);
    if (it == active_.end()) return std::nullopt;
    return it->second;
}

void BundledSystemExtensionManager::setActiveExtensionForTesting(SystemExtensionProperties properties) {
    // This replaces any entry under the same identifier. A test uses it to set up the version that
    // a later request is compared against.
    active_[properties.bundleIdentifier] = std::move(properties);
}

}  // namespace halvo
