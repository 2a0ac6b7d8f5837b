/*
 * Builds activation requests through a factory, because the constructor is private; each request
 * keeps a reference to its queue.
 */
#include "Platform/SystemExtensions/SystemExtensionRequest.h"

namespace halvo {

std::shared_ptr<SystemExtensionRequest> SystemExtensionRequest::activationRequest(std::string identifier,
                                                                                  MainLoop& queue) {
    return std::shared_ptr<SystemExtensionRequest>(
        new SystemExtensionRequest(Kind::activation, std::move(identifier), queue));
}

}  // namespace halvo
