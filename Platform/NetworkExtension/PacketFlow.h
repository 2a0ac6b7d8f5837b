#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace halvo {

// One IP packet as a packet flow hands it over: the whole packet, headers
// included. A view: valid only for the duration of the call it is passed to.
using PacketBytes = std::span<const std::uint8_t>;

// The protocol family of a packet: AF_INET or AF_INET6.
using PacketProtocol = std::int32_t;

// The packets of the tunnel's interface, as the system offers them to the
// provider: the packets the device sends into the tunnel are read from it,
// the packets received through the tunnel are written to it.
//
// The OpenVPN client adapter takes the same interface, so the provider can
// put a tap (or nothing) between the adapter and the system's flow.
//
// Batches are spans so that steady traffic moves without allocating; a
// receiver that keeps packets beyond the call copies them.
class PacketFlow {
public:
    // One batch: `packets` and `protocols` have the same length.
    using ReadCompletion =
        std::function<void(std::span<const PacketBytes> packets, std::span<const PacketProtocol> protocols)>;

    virtual ~PacketFlow() = default;

    // Asks for the next batch the device has sent. The completion runs once,
    // on a thread of the flow's choosing. A reader keeps at most one read
    // outstanding and asks again after each completion.
    virtual void readPackets(ReadCompletion completion) = 0;

    // Hands a batch received through the tunnel to the device; any thread.
    // True when the flow took the packets, false when it refused them.
    [[nodiscard]] virtual bool writePackets(std::span<const PacketBytes> packets,
                                            std::span<const PacketProtocol> protocols) = 0;
};

}  // namespace halvo
