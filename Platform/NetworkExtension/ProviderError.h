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

// Completion of a network-settings request: no error = applied.
using NetworkSettingsCompletion = std::function<void(std::optional<PlatformError>)>;

}  // namespace halvo
