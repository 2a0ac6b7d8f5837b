#pragma once

#include <cstdint>
#include <vector>

namespace halvo {

// What a provider hands the adapter before connecting.
struct OpenVpnAdapterConfiguration {
    // The profile text followed by exactly one zero byte: the adapter reads
    // it as zero-terminated text.
    std::vector<std::uint8_t> fileContent;
    // Keep the tunnel interface across reconnections.
    bool tunPersist = false;
    // Interval of the delegate's clock-tick callback; 0 = no ticks.
    std::int32_t clockTickIntervalMs = 0;

    friend bool operator==(const OpenVpnAdapterConfiguration&, const OpenVpnAdapterConfiguration&) = default;
};

// The adapter's reading of an accepted profile.
struct OpenVpnAdapterEvaluation {
    // The profile connects without a user name and password.
    bool autologin = false;

    friend bool operator==(const OpenVpnAdapterEvaluation&, const OpenVpnAdapterEvaluation&) = default;
};

}  // namespace halvo
