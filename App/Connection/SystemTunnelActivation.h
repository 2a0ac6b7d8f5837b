#pragma once

// SystemTunnelActivation: has the packet-tunnel system extension activated,
// successfully at most once per process. A second call while a request is
// pending fails at once with NSCocoaErrorDomain 3072; a result that only
// completes after a reboot fails with NSCocoaErrorDomain 3328; the service's
// own errors pass through unchanged. Only a success is remembered: after a
// failure the next call submits a new request. There is no time limit: a
// request that waits for the user's approval keeps its caller waiting.
// Main loop only.

#include <memory>
#include <string>

#include "Platform/Foundation/PlatformError.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/Runtime/Result.h"
#include "Platform/Runtime/Task.h"
#include "Platform/SystemExtensions/SystemExtensionManager.h"

namespace halvo {

inline constexpr int kCocoaFeatureUnsupportedCode = 3328;

class ActivationRequest;

class SystemTunnelActivation : public std::enable_shared_from_this<SystemTunnelActivation> {
public:
    // `manager` nullptr: SystemExtensionManager::shared() at each request.
    // `loop` nullptr: MainLoop::main().
    [[nodiscard]] static std::shared_ptr<SystemTunnelActivation> make(
        std::shared_ptr<SystemExtensionManager> manager = nullptr, MainLoop* loop = nullptr);

    SystemTunnelActivation(const SystemTunnelActivation&) = delete;
    SystemTunnelActivation& operator=(const SystemTunnelActivation&) = delete;

    // Returns once the extension `identifier` is active, or fails.
    [[nodiscard]] Task<Result<void>> activate(std::string identifier);

    [[nodiscard]] bool isActivated() const { return activated_; }
    [[nodiscard]] bool isRequestPending() const { return request_ != nullptr; }

private:
    SystemTunnelActivation(std::shared_ptr<SystemExtensionManager> manager, MainLoop& loop)
        : manager_(std::move(manager)), loop_(loop) {}

    static Task<Result<void>> run(std::weak_ptr<SystemTunnelActivation> weak, std::string identifier);

    std::shared_ptr<SystemExtensionManager> manager_;
    MainLoop& loop_;
    // The delegate of the pending request; kept alive here while it is pending.
    std::shared_ptr<ActivationRequest> request_;
    bool activated_ = false;
};

}  // namespace halvo
