#pragma once

#include <cstdint>

namespace halvo {

// Why the system stops a provider. The provider records the raw integer;
// a host may pass any value it received, named or not.
enum class ProviderStopReason : std::int32_t {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    noNetworkAvailable = 3,
    unrecoverableNetworkChange = 4,
    providerDisabled = 5,
    authenticationCanceled = 6,
    configurationFailed = 7,
    idleTimeout = 8,
    configurationDisabled = 9,
    configurationRemoved = 10,
    superseded = 11,
    userLogout = 12,
    userSwitch = 13,
    connectionFailed = 14,
    sleep = 15,
    appUpdate = 16,
};

[[nodiscard]] constexpr std::int32_t rawValue(ProviderStopReason reason) noexcept {
    return static_cast<std::int32_t>(reason);
}

}  // namespace halvo
