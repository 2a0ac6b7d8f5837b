#pragma once

// The packet flow a provider gets when the openvpn daemon owns the tunnel
// device.
//
// The daemon reads and writes its device itself, so no packet has to pass
// through the provider. The provider's tap still wants to see every packet
// through the flow it wraps: packets the device sends as "read from the
// flow", packets received through the tunnel as "written to it". This flow
// stands in for the system's: the daemon adapter captures the device's
// packets (AF_PACKET) and hands the ones the device sent to deliverSent(),
// which completes the reader's readPackets(); the received ones it writes
// into the tap, which passes them on here, where writePackets() drops them
// (the daemon has already delivered them to the device).
//
// The mirror also tells the host which device the session uses, so that the
// host can apply the network settings to it.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NetworkExtension/PacketFlow.h"

namespace halvo {

struct TunnelDevice {
    std::string name;
    int index = 0;  // interface index in the daemon's network namespace
    friend bool operator==(const TunnelDevice&, const TunnelDevice&) = default;
};

class TunnelDeviceMirror final : public PacketFlow {
public:
    // Sent packets kept while no read is outstanding; beyond it they are
    // dropped (and counted) rather than letting memory grow.
    static constexpr std::size_t kMaximumQueuedPackets = 1024;

    // ---- PacketFlow (the tap's side) -------------------------------------
    void readPackets(ReadCompletion completion) override;
    // Accepts and drops: the packets are already on the device.
    bool writePackets(std::span<const PacketBytes> packets, std::span<const PacketProtocol> protocols) override;

    // ---- the adapter's side (any thread) ---------------------------------
    // Packets the device sent into the tunnel.
    void deliverSent(std::span<const PacketBytes> packets, std::span<const PacketProtocol> protocols);
    // The session's device, or none between sessions. Clearing it also
    // drops queued packets.
    void setDevice(std::optional<TunnelDevice> device);

    // ---- the host's side (any thread) ------------------------------------
    [[nodiscard]] std::optional<TunnelDevice> device() const;
    [[nodiscard]] std::uint64_t droppedPackets() const;

private:
    mutable std::mutex mutex_;
    std::optional<ReadCompletion> reader_;
    std::vector<std::vector<std::uint8_t>> queued_;
    std::vector<PacketProtocol> queuedProtocols_;
    std::optional<TunnelDevice> device_;
    std::uint64_t dropped_ = 0;
};

}  // namespace halvo
