#pragma once

#include <optional>
#include <string_view>

namespace halvo {

// The tunnel's phase: what the driver reports and what the coordinator
// publishes. The text codes are a contract with the user-interface script.
enum class VpnPhase {
    disconnected,
    connecting,
    connected,
    reconnecting,
    disconnecting,
    failed,
};

[[nodiscard]] std::string_view rawValue(VpnPhase phase);
// Exact, case-sensitive match of a code; anything else gives nullopt.
[[nodiscard]] std::optional<VpnPhase> vpnPhaseFromRawValue(std::string_view code);

}  // namespace halvo
