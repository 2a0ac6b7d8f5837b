#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace halvo {

// One TCP socket of the system as the kernel's socket-diagnostics interface
// reports it, with its byte counters.
struct TcpConnection {
    int family = 0;                       // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> local{};  // network order; the first 4 bytes for AF_INET
    std::array<std::uint8_t, 16> remote{};
    std::uint16_t localPort = 0;  // host order
    std::uint16_t remotePort = 0;
    std::uint32_t interfaceIndex = 0;  // the bound interface, 0 for none
    std::uint8_t state = 0;            // TCP_ESTABLISHED, ...
    std::uint64_t bytesReceived = 0;   // payload bytes received
    std::uint64_t bytesSent = 0;       // payload bytes sent, each counted once (no retransmissions)
};

// Every TCP socket of the caller's network namespace that is not listening
// and carries byte counters (sockets in TIME-WAIT or half-open requests have
// none and are left out). None when the netlink dump fails.
[[nodiscard]] std::optional<std::vector<TcpConnection>> readTcpConnections();

}  // namespace halvo
