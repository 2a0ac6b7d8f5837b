#pragma once

#include <memory>
#include <string>

#include "Platform/NetworkExtension/TunnelSession.h"

namespace halvo {

// What a tunnel service needs to know to run one configuration's tunnel.
struct TunnelSessionTarget {
    std::string configurationIdentifier;
    std::string providerBundleIdentifier;
};

// Makes the sessions behind saved tunnel-provider configurations. The
// configuration store asks once per configuration and keeps the session for
// its own lifetime, so every manager of that configuration shares it.
class TunnelService {
public:
    virtual ~TunnelService() = default;
    // Main loop thread. nullptr when the service cannot run this provider.
    [[nodiscard]] virtual std::shared_ptr<TunnelSession> makeSession(const TunnelSessionTarget& target) = 0;
};

}  // namespace halvo
