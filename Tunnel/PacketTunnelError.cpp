/*
 * Gives each packet-tunnel error code a fixed English description and wraps a code and text into a
 * ProviderError of the packet-tunnel domain. The code's integer value becomes the error code.
 */
#include "Tunnel/PacketTunnelError.h"

namespace halvo {

std::string_view packetTunnelErrorDescription(PacketTunnelErrorCode code) noexcept {
    switch (code) {
    case PacketTunnelErrorCode::busy:
        return "Tunnel is busy.";
    case PacketTunnelErrorCode::missingProfile:
        return "Connect from Halvo VPN to load a server profile.";
    case PacketTunnelErrorCode::credentialsRequired:
        return "The supplied profile requires credentials.";
    case PacketTunnelErrorCode::profileRejected:
        return "OpenVPN rejected the supplied profile.";
    case PacketTunnelErrorCode::connectTimedOut:
        return "OpenVPN connection timed out.";
    case PacketTunnelErrorCode::startCancelled:
        return "OpenVPN start was cancelled.";
    case PacketTunnelErrorCode::disconnected:
        return "OpenVPN disconnected.";
    case PacketTunnelErrorCode::tunnelFailed:
        return "OpenVPN could not maintain the tunnel.";
    }
    // Reached only for values outside the enumerators, for example an integer cast to the enum;
    // such a code gets an empty description.
    return "";
}

ProviderError tunnelError(std::int64_t code, std::string description) {
    return ProviderError{kPacketTunnelErrorDomain, code, std::move(description)};
}

// The numeric code passed on is the enumerator's value, for example 5 for connectTimedOut.
ProviderError tunnelError(PacketTunnelErrorCode code) {
    return tunnelError(static_cast<std::int64_t>(code), std::string(packetTunnelErrorDescription(code)));
}

}  // namespace halvo
