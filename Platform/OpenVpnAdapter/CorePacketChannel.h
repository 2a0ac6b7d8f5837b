#pragma once

// The packet path between a packet flow and the OpenVPN 3 core's session.
//
// One channel per flow, for as long as the adapter keeps that flow:
//  - it keeps one read of the flow outstanding and hands each batch read
//    to the sink attached now (the running session's tun client, which
//    copies the batch and passes it to the core on the core's own thread),
//    or drops it when no session takes packets;
//  - the core's tun client writes the packets it receives through the
//    tunnel with write(), straight to the flow.
// So every packet of the tunnel passes through the flow (and any tap on it),
// and the counters of what crossed it are the tunnel interface's counters.
//
// Back-pressure: at most kBatchesInFlight delivered batches wait for the
// core; the next read is asked for only when the core has taken one, so a
// core slower than the device leaves the packets in the device's queue.
//
// Threads: attach/detach, write and the counters from any thread; the sink
// is called on the flow's read thread. Once detach() has returned, the sink
// is not called again.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "Platform/NetworkExtension/PacketFlow.h"
#include "Platform/OpenVpnAdapter/OpenVpnAdapterStatistics.h"

namespace halvo {

// What crossed a packet flow in both directions, kept across sessions.
// "In" is what came from the tunnel (written to the flow), "out" what went
// into it (read from the flow).
class PacketFlowCounters {
public:
    void countIn(std::int64_t bytes, std::int64_t packets) {
        bytesIn_.fetch_add(bytes, std::memory_order_relaxed);
        packetsIn_.fetch_add(packets, std::memory_order_relaxed);
    }
    void countOut(std::int64_t bytes, std::int64_t packets) {
        bytesOut_.fetch_add(bytes, std::memory_order_relaxed);
        packetsOut_.fetch_add(packets, std::memory_order_relaxed);
    }
    void countErrorsIn(std::int64_t n) { errorsIn_.fetch_add(n, std::memory_order_relaxed); }
    void countErrorsOut(std::int64_t n) { errorsOut_.fetch_add(n, std::memory_order_relaxed); }
    [[nodiscard]] OpenVpnInterfaceStatistics statistics() const {
        return {bytesIn_.load(), bytesOut_.load(), packetsIn_.load(), packetsOut_.load(), errorsIn_.load(),
                errorsOut_.load()};
    }

private:
    std::atomic<std::int64_t> bytesIn_{0}, bytesOut_{0}, packetsIn_{0}, packetsOut_{0}, errorsIn_{0}, errorsOut_{0};
};

class CorePacketChannel;

// Takes the batches a channel reads from its flow (a session's tun client).
class CorePacketSink {
public:
    virtual ~CorePacketSink() = default;
    // One batch read from the flow; the views are valid for the call only.
    // True when the batch is on its way to the core: the sink then calls
    // the channel's batchTaken() once, when the core has taken it (or it
    // was dropped). False when the sink cannot take packets now.
    virtual bool deliver(std::span<const PacketBytes> packets) = 0;
};

class CorePacketChannel : public std::enable_shared_from_this<CorePacketChannel> {
public:
    // Batches handed to the sink and not yet taken by the core, at most.
    static constexpr int kBatchesInFlight = 8;

    [[nodiscard]] static std::shared_ptr<CorePacketChannel> make(std::shared_ptr<PacketFlow> flow,
                                                                 std::shared_ptr<PacketFlowCounters> counters);

    CorePacketChannel(const CorePacketChannel&) = delete;
    CorePacketChannel& operator=(const CorePacketChannel&) = delete;

    [[nodiscard]] const std::shared_ptr<PacketFlow>& flow() const { return flow_; }

    // Asks for the first batch; once per channel.
    void start();

    // The sink that takes what the flow sends from now on (replacing any;
    // none drops the packets); waits for a delivery under way.
    void attach(std::shared_ptr<CorePacketSink> sink);
    // Detaches `sink` if it is the attached one; waits for a delivery to it
    // that is under way.
    void detach(const CorePacketSink* sink);

    // A packet received through the tunnel, to the flow. False when the
    // flow refused it (counted as an error).
    bool write(PacketBytes packet);

    // A delivered batch has been taken by the core (or dropped).
    void batchTaken();

    [[nodiscard]] OpenVpnInterfaceStatistics statistics() const { return counters_->statistics(); }

private:
    CorePacketChannel(std::shared_ptr<PacketFlow> flow, std::shared_ptr<PacketFlowCounters> counters);
    void arm();
    void onRead(std::span<const PacketBytes> packets);

    const std::shared_ptr<PacketFlow> flow_;
    const std::shared_ptr<PacketFlowCounters> counters_;

    std::mutex delivering_;  // held while a batch is delivered
    std::mutex mutex_;       // guards what follows
    std::shared_ptr<CorePacketSink> sink_;
    int inFlight_ = 0;
    bool readWaits_ = false;  // a read is due once the core has taken a batch
};

// AF_INET6 for a packet whose version field says 6, AF_INET otherwise.
[[nodiscard]] PacketProtocol packetProtocol(PacketBytes packet) noexcept;

}  // namespace halvo
