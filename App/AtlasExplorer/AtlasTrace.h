#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "AtlasModel/AtlasCountryIndex.h"
#include "Platform/Sockets/SocketApi.h"

namespace halvo {

namespace icmp {
class RefusalNotice;
}

// Finds the routers between this machine and a public IPv4 address: ICMP
// echo requests with a growing TTL from an unprivileged ICMP datagram socket
// (or a raw one where only that can be had, icmp::Socket) bound to one interface (the uplink), one request per TTL, at most 600 ms
// of waiting each, until the target answers or the limit is reached. Every
// answering address is placed with the offline country index.
//
// No state survives a call; every member may run on any thread. `measure`
// blocks (up to 600 ms per TTL): never call it on the main thread.
class AtlasTrace {
public:
    static constexpr std::uint16_t kProbePort = 33434;  // of the UDP connect that finds the uplink; nothing is sent
    static constexpr int kHopWaitMilliseconds = 600;
    static constexpr int kDefaultLimit = 30;
    static constexpr std::size_t kRequestSize = 20;
    static constexpr std::size_t kPayloadSize = 12;

    // The interface a trace is bound to.
    struct Interface {
        std::uint32_t index = 0;
        std::uint32_t address = 0;  // IPv4, network order as stored in a socket address

        // The first interface, in the system's list order, that holds
        // `address` (network order) and has a nonzero index; with
        // `tunnelOnly` only those whose name begins with "utun".
        [[nodiscard]] static std::optional<Interface> match(std::uint32_t address, bool tunnelOnly);
        [[nodiscard]] static std::optional<Interface> match(std::uint32_t address, bool tunnelOnly, SocketApi& api);

        friend bool operator==(const Interface&, const Interface&) = default;
    };

    struct Hop {
        int hop = 0;  // the request's TTL, from 1
        std::optional<std::string> address;  // the answering router, or the target on the last hop
        std::optional<int> milliseconds;     // send to answer, truncated
        std::optional<AtlasCountryIndex::Location> location;

        friend bool operator==(const Hop&, const Hop&) = default;
    };

    struct Result {
        bool reached = false;
        std::vector<Hop> hops;  // one per TTL sent, in order

        // {"reached":…,"hops":[{"hop":1,"address":…,"milliseconds":…,"location":{…}},…]};
        // absent values are left out.
        [[nodiscard]] nlohmann::ordered_json toJSON() const;
        [[nodiscard]] std::string toJSONText() const;

        friend bool operator==(const Result&, const Result&) = default;
    };

    using CancelTest = std::function<bool()>;

    // What a trace uses of the system; tests replace either part.
    struct Environment {
        SocketApi& api;
        std::function<std::optional<AtlasCountryIndex>()> loadIndex;
        // Where a refused ICMP socket is told; none: the process's own notice.
        icmp::RefusalNotice* refusalNotice = nullptr;
    };

    // The interface that holds the local address the system would use for
    // `target` (dotted IPv4 text); none when there is no route or no holder.
    [[nodiscard]] static std::optional<Interface> uplink(std::string_view target);
    [[nodiscard]] static std::optional<Interface> uplink(std::string_view target, SocketApi& api);

    // Traces to `target` through `uplink`. None, with every hop dropped, when
    // the target is not a public dotted IPv4 address, a socket step fails,
    // the uplink loses its address or is replaced, or `cancelled` says true
    // before a TTL. A TTL without an answer is a hop with its number alone.
    [[nodiscard]] static std::optional<Result> measure(
        std::string_view target, const Interface& uplink, int limit = kDefaultLimit,
        const CancelTest& cancelled = [] { return false; });
    [[nodiscard]] static std::optional<Result> measure(std::string_view target, const Interface& uplink, int limit,
                                                       const CancelTest& cancelled, const Environment& environment);

    // The 20-byte echo request: identifier, the TTL as sequence, 12 payload bytes.
    [[nodiscard]] static std::array<std::uint8_t, kRequestSize> echo(std::uint16_t identifier, std::uint16_t sequence,
                                                                     std::span<const std::uint8_t, kPayloadSize> payload);

    // An answer to one request.
    struct Answer {
        std::uint32_t address = 0;  // network order
        int milliseconds = 0;
        bool reached = false;

        friend bool operator==(const Answer&, const Answer&) = default;
    };

    // Whether a datagram from `from` answers `request` sent to `target`:
    // a time exceeded that quotes our request (reached false), or an echo
    // reply from the target with our payload (reached true). The milliseconds
    // are left 0. None for anything else; such a datagram is passed over.
    [[nodiscard]] static std::optional<Answer> classify(std::span<const std::uint8_t> datagram, std::uint32_t from,
                                                        std::uint32_t target,
                                                        std::span<const std::uint8_t, kRequestSize> request);

    // Waits up to 600 ms from now for the answer to `request`, which has just
    // been sent; none when nothing valid came.
    [[nodiscard]] static std::optional<Answer> receive(SocketApi& api, int fd, std::uint32_t target,
                                                       std::span<const std::uint8_t, kRequestSize> request);
};

}  // namespace halvo
