#pragma once

#include <optional>
#include <string_view>

namespace halvo {

// Failure codes of the VPN engine and of its tunnel driver. The text codes
// are a contract with the user-interface script.
enum class VpnFailure {
    engineUnavailable,
    permissionRequired,
    permissionDenied,
    configurationFailed,
    operationInProgress,
    invalidProfile,
    connectFailed,
    disconnectFailed,
    cancelled,
    nativeError,
};

[[nodiscard]] std::string_view rawValue(VpnFailure failure);
// Exact, case-sensitive match of a code; anything else gives nullopt.
[[nodiscard]] std::optional<VpnFailure> vpnFailureFromRawValue(std::string_view code);

}  // namespace halvo
