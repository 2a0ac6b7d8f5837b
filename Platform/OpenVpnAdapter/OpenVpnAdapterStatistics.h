#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace halvo {

// Counters of the tunnel interface.
struct OpenVpnInterfaceStatistics {
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    std::int64_t packetsIn = 0;
    std::int64_t packetsOut = 0;
    std::int64_t errorsIn = 0;
    std::int64_t errorsOut = 0;

    friend bool operator==(const OpenVpnInterfaceStatistics&, const OpenVpnInterfaceStatistics&) = default;
};

// Counters of the transport (the connection to the server).
struct OpenVpnTransportStatistics {
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    std::int64_t packetsIn = 0;
    std::int64_t packetsOut = 0;
    // Wall-clock time of the last packet received; none before the first.
    std::optional<std::chrono::system_clock::time_point> lastPacketReceived;

    friend bool operator==(const OpenVpnTransportStatistics&, const OpenVpnTransportStatistics&) = default;
};

}  // namespace halvo
