/*
 * Hands packets that the device sent to the tap's reader, parking them in a bounded queue while no
 * read is outstanding. All queue, reader, device and counter state is shared across threads under
 * one mutex.
 */
#include "Platform/OpenVpnAdapter/TunnelDeviceMirror.h"

#include <utility>

namespace halvo {

void TunnelDeviceMirror::readPackets(ReadCompletion completion) {
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<PacketProtocol> protocols;
    {
        std::lock_guard lock(mutex_);
        // With nothing queued, the completion is stored for deliverSent to call; a later call here
        // replaces a stored one.
        if (queued_.empty()) {
            reader_ = std::move(completion);
            return;
        }
        // Swapping empties the queue under the lock, and the completion runs after the lock is
        // released, so it may call readPackets again without deadlocking.
        packets.swap(queued_);
        protocols.swap(queuedProtocols_);
    }
    std::vector<PacketBytes> views(packets.begin(), packets.end());
    completion(views, protocols);
}

bool TunnelDeviceMirror::writePackets(std::span<const PacketBytes>, std::span<const PacketProtocol>) { return true; }

void TunnelDeviceMirror::deliverSent(std::span<const PacketBytes> packets, std::span<const PacketProtocol> protocols) {
    if (packets.empty()) return;
    std::optional<ReadCompletion> reader;
    {
        std::lock_guard lock(mutex_);
        // A stored reader serves one batch only; until readPackets is called again, sent packets
        // queue.
        if (reader_) {
            reader = std::move(reader_);
            reader_.reset();
        } else {
            for (std::size_t i = 0; i < packets.size(); ++i) {
                // With 1020 queued and 10 arriving, 4 are queued and 6 are counted as dropped.
                if (queued_.size() >= kMaximumQueuedPackets) {
                    dropped_ += packets.size() - i;
                    break;
                }
                queued_.emplace_back(packets[i].begin(), packets[i].end());
                // A packet with no matching protocol entry is queued with protocol 0.
                queuedProtocols_.push_back(i < protocols.size() ? protocols[i] : 0);
            }
            return;
        }
    }
    (*reader)(packets, protocols);
}

void TunnelDeviceMirror::setDevice(std::optional<TunnelDevice> device) {
    std::lock_guard lock(mutex_);
    // Clearing the device drops queued packets but keeps a stored reader and the dropped count.
    if (!device) {
        queued_.clear();
        queuedProtocols_.clear();
    }
    device_ = std::move(device);
}

std::optional<TunnelDevice> TunnelDeviceMirror::device() const {
    std::lock_guard lock(mutex_);
    return device_;
}

std::uint64_t TunnelDeviceMirror::droppedPackets() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace halvo
