#pragma once

#include <cstdint>
#include <string_view>

namespace halvo {

// The session events an OpenVPN client adapter reports, numbered after the
// OpenVPN 3 core's event names. The provider reacts to the first three and
// records every code.
enum class OpenVpnAdapterEvent : std::int32_t {
    disconnected = 0,
    connected = 1,
    reconnecting = 2,
    authPending = 3,
    resolve = 4,
    wait = 5,
    waitProxy = 6,
    connecting = 7,
    getConfig = 8,
    assignIp = 9,
    addRoutes = 10,
    echo = 11,
    info = 12,
    warn = 13,
    pause = 14,
    resume = 15,
    relay = 16,
    compressionEnabled = 17,
    unsupportedFeature = 18,
    unknown = 19,  // any other event name
};

[[nodiscard]] constexpr std::int32_t rawValue(OpenVpnAdapterEvent event) noexcept {
    return static_cast<std::int32_t>(event);
}

// The event for a core event name ("DISCONNECTED", "WAIT_PROXY", ...);
// exact, case-sensitive; any other name is `unknown`.
[[nodiscard]] OpenVpnAdapterEvent openVpnAdapterEventNamed(std::string_view name) noexcept;

// The core event name of an event; "UNKNOWN" for `unknown`.
[[nodiscard]] std::string_view openVpnAdapterEventName(OpenVpnAdapterEvent event) noexcept;

}  // namespace halvo
