#pragma once

#include <optional>
#include <string_view>

namespace halvo {

// Answers to a permission query. The text codes are a contract with the
// user-interface script.
enum class VpnPermission {
    required,     // the tunnel configuration is missing or not enabled
    granted,      // the configuration exists and is enabled
    denied,       // the user refused to let the configuration be saved
    unavailable,  // the tunnel cannot be used at all
};

[[nodiscard]] std::string_view rawValue(VpnPermission permission);
// Exact, case-sensitive match of a code; anything else gives nullopt.
[[nodiscard]] std::optional<VpnPermission> vpnPermissionFromRawValue(std::string_view code);

}  // namespace halvo
