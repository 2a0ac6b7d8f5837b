#pragma once

#include <cstdint>
#include <string_view>

namespace halvo {

// The numeric status of a tunnel configuration's connection. Values above
// `disconnecting` may appear (a newer service); callers must not assume the
// value is one of the named ones.
enum class VpnStatus : std::int32_t {
    invalid = 0,        // the configuration is missing or unusable
    disconnected = 1,
    connecting = 2,
    connected = 3,
    reasserting = 4,    // the tunnel is being re-established
    disconnecting = 5,
    // The tunnel was lost while up without anyone asking it to stop (its
    // extension or the tunnel service died). A stop, or the next start,
    // leaves it.
    failed = 6,
};

// Posted on NotificationCenter::defaultCenter(), on the main loop, whenever
// the status of any tunnel connection changes; the object is the connection
// (a TunnelSession), as an identity only.
inline constexpr const char* kVpnStatusDidChangeNotification = "NEVPNStatusDidChange";

[[nodiscard]] constexpr std::int32_t numericValue(VpnStatus status) { return static_cast<std::int32_t>(status); }

// "invalid", "disconnected", ... or "unknown" for an unnamed value.
[[nodiscard]] std::string_view vpnStatusName(VpnStatus status);

}  // namespace halvo
