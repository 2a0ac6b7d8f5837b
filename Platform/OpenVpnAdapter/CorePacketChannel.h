#pragma once

// The packet path between the OpenVPN 3 core and a packet flow.
//
// The core reads and writes bare IP packets on the descriptor its tunnel
// builder hands it; the channel makes that descriptor one end of a
// SOCK_SEQPACKET socket pair (one packet per message, both ways) and keeps
// the other end:
//  - packets the core writes are taken in batches (recvmmsg) by the
//    channel's own thread and written to the flow in one writePackets call
//    per batch;
//  - packets read from the flow are handed to send(), which passes a whole
//    batch to the core in one sendmmsg call.
// So every packet of the tunnel passes through the flow (and any tap on it),
// and the counters of what crossed it are the tunnel interface's counters.
//
// Threads: send() and the counters from any thread; the flow's
// writePackets is called on the channel's thread only. close() (or the
// destructor) stops the thread and waits for it; no writePackets call runs
// after it returns.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/NetworkExtension/PacketFlow.h"
#include "Platform/Runtime/Result.h"
#include "Platform/OpenVpnAdapter/OpenVpnAdapterStatistics.h"

namespace halvo {

// What crossed a packet flow in both directions, kept across channels.
// "In" is what came from the tunnel (written to the flow), "out" what went
// into it (read from the flow).
class PacketFlowCounters {
public:
    void countIn(std::int64_t bytes, std::int64_t packets) {
        bytesIn_ += bytes;
        packetsIn_ += packets;
    }
    void countOut(std::int64_t bytes, std::int64_t packets) {
        bytesOut_ += bytes;
        packetsOut_ += packets;
    }
    void countErrorsIn(std::int64_t n) { errorsIn_ += n; }
    void countErrorsOut(std::int64_t n) { errorsOut_ += n; }
    [[nodiscard]] OpenVpnInterfaceStatistics statistics() const {
        return {bytesIn_.load(), bytesOut_.load(), packetsIn_.load(), packetsOut_.load(), errorsIn_.load(),
                errorsOut_.load()};
    }

private:
    std::atomic<std::int64_t> bytesIn_{0}, bytesOut_{0}, packetsIn_{0}, packetsOut_{0}, errorsIn_{0}, errorsOut_{0};
};

class CorePacketChannel {
public:
    // Packets taken from the core per writePackets call, at most.
    static constexpr std::size_t kBatchSize = 64;
    // The largest packet a tunnel carries (IPv4 and IPv6 total length).
    static constexpr std::size_t kMaximumPacketSize = 65535;

    // Makes the socket pair and starts the channel's thread. `coreEnd` is
    // the descriptor for the core, which takes ownership of it. An error
    // when the pair or the thread cannot be made.
    struct Opened {
        std::unique_ptr<CorePacketChannel> channel;
        int coreEnd = -1;
    };
    [[nodiscard]] static Result<Opened> open(std::shared_ptr<PacketFlow> flow,
                                             std::shared_ptr<PacketFlowCounters> counters);

    ~CorePacketChannel();
    CorePacketChannel(const CorePacketChannel&) = delete;
    CorePacketChannel& operator=(const CorePacketChannel&) = delete;

    // Hands packets read from the flow to the core; blocks while the core's
    // receive queue is full. False when the core's end is gone; those
    // packets count as sent and as errors.
    bool send(std::span<const PacketBytes> packets);

    // Stops taking packets from the core and waits for the channel's thread.
    void close();

private:
    CorePacketChannel(UniqueFd ours, std::shared_ptr<PacketFlow> flow, std::shared_ptr<PacketFlowCounters> counters);
    void run();

    UniqueFd fd_;
    std::shared_ptr<PacketFlow> flow_;
    std::shared_ptr<PacketFlowCounters> counters_;
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

// AF_INET6 for a packet whose version field says 6, AF_INET otherwise.
[[nodiscard]] PacketProtocol packetProtocol(PacketBytes packet) noexcept;

}  // namespace halvo
