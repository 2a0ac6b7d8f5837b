#pragma once

#include <functional>
#include <optional>

#include "Platform/Foundation/PlatformError.h"

namespace halvo {

// An error a provider hands to the system: a domain, an integer code and
// the localized description (the only entry of its user information).
using ProviderError = PlatformError;

// Domain of this layer's own failures (not the provider's).
inline constexpr const char* kNetworkExtensionErrorDomain = "HalvoNetworkExtension";

enum NetworkExtensionErrorCode : int {
    // A network-settings request that the host dropped without answering.
    kNetworkSettingsNotAnswered = 1,
};

// Domain of the tunnel service's own refusals, which reach the application
// instead of the provider's errors.
inline constexpr const char* kTunnelServiceErrorDomain = "HalvoTunnelService";

enum TunnelServiceErrorCode : int {
    // Another connection's tunnel runs; the machine has one at a time.
    kTunnelServiceBusy = 1,
    // Root stopped the tunnel from another connection.
    kTunnelServiceStoppedByAdministrator = 2,
    // The service does not admit this user (ServiceGreeting's reason).
    kTunnelServiceRefused = 3,
    // The service's socket is missing or nobody listens on it.
    kTunnelServiceNotRunning = 4,
};

// Completion of a network-settings request: no error = applied.
using NetworkSettingsCompletion = std::function<void(std::optional<PlatformError>)>;

}  // namespace halvo
