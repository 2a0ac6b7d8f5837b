/*
 * Moves packets between the flow and whichever sink is attached. arm() asks the flow for one
 * batch; onRead() counts it and hands it to the sink, then arms the next read unless
 * kBatchesInFlight batches are still with the core, in which case batchTaken() re-arms.
 * delivering_ keeps a delivery and attach/detach from overlapping; mutex_ guards the sink, the
 * in-flight count and the waiting flag. Every path that takes both locks takes delivering_ first.
 */
#include "Platform/OpenVpnAdapter/CorePacketChannel.h"

#include <sys/socket.h>

namespace halvo {

PacketProtocol packetProtocol(PacketBytes packet) noexcept {
    // The version is the first byte's top four bits: 0x60 >> 4 is 6, so AF_INET6; 0x45 gives 4,
    // and an empty packet gives AF_INET.
    return !packet.empty() && (packet[0] >> 4) == 6 ? AF_INET6 : AF_INET;
}

std::shared_ptr<CorePacketChannel> CorePacketChannel::make(std::shared_ptr<PacketFlow> flow,
                                                           std::shared_ptr<PacketFlowCounters> counters) {
    return std::shared_ptr<CorePacketChannel>(new CorePacketChannel(std::move(flow), std::move(counters)));
}

CorePacketChannel::CorePacketChannel(std::shared_ptr<PacketFlow> flow, std::shared_ptr<PacketFlowCounters> counters)
    : flow_(std::move(flow)), counters_(std::move(counters)) {}

void CorePacketChannel::start() { arm(); }

void CorePacketChannel::arm() {
    // Weak, so a read still pending with the flow does not keep the channel alive; a callback that
    // comes after the channel is gone does nothing and arms no further read.
    std::weak_ptr<CorePacketChannel> weak = weak_from_this();
    flow_->readPackets([weak](std::span<const PacketBytes> packets, std::span<const PacketProtocol>) {
        if (auto self = weak.lock()) self->onRead(packets);
    });
}

void CorePacketChannel::attach(std::shared_ptr<CorePacketSink> sink) {
    std::lock_guard delivering(delivering_);
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void CorePacketChannel::detach(const CorePacketSink* sink) {
    std::lock_guard delivering(delivering_);
    std::lock_guard lock(mutex_);
    if (sink_.get() == sink) sink_.reset();
}

void CorePacketChannel::onRead(std::span<const PacketBytes> packets) {
    std::int64_t bytes = 0;
    for (const auto& p : packets) bytes += static_cast<std::int64_t>(p.size());
    const auto count = static_cast<std::int64_t>(packets.size());
    bool delivered = false;
    {
        std::lock_guard delivering(delivering_);
        std::shared_ptr<CorePacketSink> sink;
        {
            std::lock_guard lock(mutex_);
            sink = sink_;
            // Raised under the same lock as the sink copy and before deliver(), so a batchTaken()
            // from the core's thread that comes before deliver() returns finds the count already
            // raised.
            if (sink) ++inFlight_;
        }
        if (sink) {
            // Called outside mutex_ so the sink's batchTaken() can take it; delivering_ stays
            // held, so detach() waits for this call to finish.
            delivered = sink->deliver(packets);
            if (!delivered) {
                std::lock_guard lock(mutex_);
                // A refused batch gets no batchTaken(), so its count is undone here.
                --inFlight_;
            }
        }
    }
    // Read from the device either way, as its own counters say; with no
    // session to take them they are errors as well.
    counters_->countOut(bytes, count);
    if (!delivered) counters_->countErrorsOut(count);
    {
        std::lock_guard lock(mutex_);
        // With 8 batches in flight no read is armed; the flag tells batchTaken() to arm once the
        // count drops to 7.
        if (inFlight_ >= kBatchesInFlight) {
            readWaits_ = true;
            return;
        }
    }
    arm();
}

void CorePacketChannel::batchTaken() {
    {
        std::lock_guard lock(mutex_);
        --inFlight_;
        // Only the call that clears the flag arms, so a paused read is resumed once.
        if (!readWaits_ || inFlight_ >= kBatchesInFlight) return;
        readWaits_ = false;
    }
    arm();
}

bool CorePacketChannel::write(PacketBytes packet) {
    const PacketProtocol protocol = packetProtocol(packet);
    // One packet per write, tagged with the protocol read from its version field.
    if (flow_->writePackets(std::span<const PacketBytes>(&packet, 1), std::span<const PacketProtocol>(&protocol, 1))) {
        counters_->countIn(static_cast<std::int64_t>(packet.size()), 1);
        return true;
    }
    counters_->countErrorsIn(1);
    return false;
}

}  // namespace halvo
