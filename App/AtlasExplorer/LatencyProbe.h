#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "App/AtlasExplorer/IcmpSocket.h"
#include "Platform/Sockets/SocketApi.h"

namespace halvo {

// Measures one ICMP echo to an IPv4 address over an unprivileged ICMP
// datagram socket, or a raw one where only that can be had (icmp::Socket):
// one request, no retries, at most 1500 ms of waiting.
// Holds no state; any number of probes may run at once on different threads.
class LatencyProbe {
public:
    static constexpr std::uint16_t kIdentifier = 0x4856;
    static constexpr std::uint16_t kSequence = 1;
    static constexpr std::size_t kRequestSize = 24;
    static constexpr std::size_t kPayloadSize = 16;
    static constexpr double kBudgetMilliseconds = 1500;

    using Payload = std::array<std::uint8_t, kPayloadSize>;

    // The echo time in milliseconds (with fractions), or none when the text is
    // not a dotted IPv4 address or no matching reply came in time. Blocks for
    // up to about 1.5 s: never call it on the main thread.
    [[nodiscard]] static std::optional<double> measure(std::string_view address);
    [[nodiscard]] static std::optional<double> measure(std::string_view address, SocketApi& api);

    // The 24-byte echo request carrying `payload`, checksum filled in.
    [[nodiscard]] static std::array<std::uint8_t, kRequestSize> request(const Payload& payload);

    enum class Verdict {
        end,    // too short to be an echo: the probe ends without a value
        skip,   // not our reply: keep waiting
        reply,  // the echo reply carrying our payload
    };
    // On a raw socket, which sees every echo reply the host receives, the
    // reply must also carry our identifier and sequence; on a datagram socket
    // the kernel has put its own identifier in and matched replies by it.
    [[nodiscard]] static Verdict classify(std::span<const std::uint8_t> datagram, const Payload& payload,
                                          icmp::Socket::Kind kind = icmp::Socket::Kind::datagram);

    // Waits on `fd` for the reply to a request sent at `startNanoseconds`
    // (uptime clock); the remaining wait is worked out again before each poll.
    [[nodiscard]] static std::optional<double> awaitReply(
        SocketApi& api, int fd, const Payload& payload, std::uint64_t startNanoseconds,
        icmp::Socket::Kind kind = icmp::Socket::Kind::datagram);
};

}  // namespace halvo
