/*
 * Converts between event enumerators and core event names through one table, whose index is the
 * enumerator's value.
 */
#include "Platform/OpenVpnAdapter/OpenVpnAdapterEvent.h"

#include <array>

namespace halvo {
namespace {

// The order must match the enumerator values 0 to 18; unknown (19) has no entry, so an index past
// the end stands for it.
constexpr std::array<std::string_view, 19> kNames = {
    "DISCONNECTED", "CONNECTED", "RECONNECTING", "AUTH_PENDING", "RESOLVE", "WAIT", "WAIT_PROXY",
    "CONNECTING",   "GET_CONFIG", "ASSIGN_IP",   "ADD_ROUTES",   "ECHO",    "INFO", "WARN",
    "PAUSE",        "RESUME",     "RELAY",       "COMPRESSION_ENABLED",     "UNSUPPORTED_FEATURE",
};

}  // namespace

// A linear scan of the 19 names; no match gives unknown.
OpenVpnAdapterEvent openVpnAdapterEventNamed(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return static_cast<OpenVpnAdapterEvent>(i);
    return OpenVpnAdapterEvent::unknown;
}

std::string_view openVpnAdapterEventName(OpenVpnAdapterEvent event) noexcept {
    const auto index = static_cast<std::size_t>(rawValue(event));
    return index < kNames.size() ? kNames[index] : std::string_view("UNKNOWN");
}

}  // namespace halvo
