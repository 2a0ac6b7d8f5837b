#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/NetworkExtension/ProviderError.h"

namespace halvo {

// The errors the packet-tunnel provider hands to the system.
inline constexpr const char* kPacketTunnelErrorDomain = "HalvoVpnPacketTunnel";

enum class PacketTunnelErrorCode : std::int64_t {
    busy = 1,                 // a start while a start or stop is pending or the session runs
    missingProfile = 2,       // no usable server identifier or profile in the start options
    credentialsRequired = 3,  // the profile cannot log in without a user name and password
    profileRejected = 4,      // the adapter could not apply the profile
    connectTimedOut = 5,      // not connected within 30 s
    startCancelled = 6,       // a stop arrived while the start was pending
    disconnected = 7,         // the session reported DISCONNECTED
    tunnelFailed = 8,         // the adapter reported a fatal error
};

// The fixed description of a code.
[[nodiscard]] std::string_view packetTunnelErrorDescription(PacketTunnelErrorCode code) noexcept;

// An error of domain "HalvoVpnPacketTunnel" with this code and text.
[[nodiscard]] ProviderError tunnelError(std::int64_t code, std::string description);

// The error of a code with its fixed description.
[[nodiscard]] ProviderError tunnelError(PacketTunnelErrorCode code);

}  // namespace halvo
