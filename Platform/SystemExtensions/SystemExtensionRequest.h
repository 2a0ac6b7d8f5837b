#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Platform/Foundation/PlatformError.h"
#include "Platform/Runtime/MainLoop.h"

namespace halvo {

class SystemExtensionRequest;

// What the delegate answers when another version of the extension is active.
enum class SystemExtensionReplacementAction : int { cancel = 0, replace = 1 };

// How a request that did not fail ended.
enum class SystemExtensionRequestResult : int {
    completed = 0,
    willCompleteAfterReboot = 1,
};

// One extension as the service sees it.
struct SystemExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;             // "CFBundleVersion", empty when absent
    std::string bundleShortVersionString;  // "CFBundleShortVersionString", empty when absent
    std::filesystem::path url;             // where it ships

    friend bool operator==(const SystemExtensionProperties&, const SystemExtensionProperties&) = default;
};

// The service calls these on the request's queue (the main loop), each in its
// own loop step. Held weakly by the request.
class SystemExtensionRequestDelegate {
public:
    virtual ~SystemExtensionRequestDelegate() = default;
    virtual SystemExtensionReplacementAction actionForReplacingExtension(SystemExtensionRequest& request,
                                                                         const SystemExtensionProperties& existing,
                                                                         const SystemExtensionProperties& replacement) = 0;
    // The request waits for the user; a result or a failure follows later.
    virtual void requestNeedsUserApproval(SystemExtensionRequest& request) = 0;
    virtual void requestDidFinishWithResult(SystemExtensionRequest& request, SystemExtensionRequestResult result) = 0;
    virtual void requestDidFailWithError(SystemExtensionRequest& request, const PlatformError& error) = 0;
};

// A request to activate one system extension of the application.
class SystemExtensionRequest {
public:
    enum class Kind { activation };

    [[nodiscard]] static std::shared_ptr<SystemExtensionRequest> activationRequest(std::string identifier,
                                                                                   MainLoop& queue);

    SystemExtensionRequest(const SystemExtensionRequest&) = delete;
    SystemExtensionRequest& operator=(const SystemExtensionRequest&) = delete;

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& identifier() const { return identifier_; }
    [[nodiscard]] MainLoop& queue() const { return queue_; }

    [[nodiscard]] std::shared_ptr<SystemExtensionRequestDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<SystemExtensionRequestDelegate> delegate) { delegate_ = std::move(delegate); }

private:
    SystemExtensionRequest(Kind kind, std::string identifier, MainLoop& queue)
        : kind_(kind), identifier_(std::move(identifier)), queue_(queue) {}

    Kind kind_;
    std::string identifier_;
    MainLoop& queue_;
    std::weak_ptr<SystemExtensionRequestDelegate> delegate_;
};

}  // namespace halvo
