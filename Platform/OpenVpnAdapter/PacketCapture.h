#pragma once

// A packet socket (AF_PACKET) on one network device: every packet the
// device sends and receives, in batches, with its direction. Needs
// CAP_NET_RAW, and the device must be in the caller's network namespace.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <sys/socket.h>
#include <linux/if_packet.h>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/NetworkExtension/PacketFlow.h"
#include "Platform/Runtime/Result.h"

namespace halvo {

inline constexpr const char* kPacketCaptureErrorDomain = "HalvoPacketCapture";

class PacketCapture {
public:
    // One run of packets of the same direction. `sent`: the device sent
    // them (into the tunnel); else the device received them.
    using Sink = std::function<void(bool sent, std::span<const PacketBytes> packets,
                                    std::span<const PacketProtocol> protocols)>;

    // Opens a capture on the device with this interface index; packets
    // longer than `packetSize` are cut to it.
    [[nodiscard]] static Result<std::unique_ptr<PacketCapture>> open(int interfaceIndex, std::size_t packetSize);

    // Non-blocking; readable when packets wait.
    [[nodiscard]] int fd() const noexcept { return socket_.get(); }
    [[nodiscard]] int interfaceIndex() const noexcept { return index_; }

    // Reads what is waiting (at most `maximumBatches` system calls) and hands
    // it to `sink`, in order. Returns the number of packets read.
    std::size_t readAvailable(const Sink& sink, std::size_t maximumBatches = 16);

    // Takes the socket's pending error (0 when none). The kernel reports one
    // (ENETDOWN) whenever the device is down, e.g. right after the daemon
    // opened it and before the host brought it up; the capture goes on.
    int takeError();

private:
    static constexpr std::size_t kBatch = 32;
    PacketCapture(UniqueFd socket, int index, std::size_t packetSize);

    UniqueFd socket_;
    int index_;
    std::size_t packetSize_;
    std::vector<std::uint8_t> buffers_;
    std::vector<sockaddr_ll> names_;
};

}  // namespace halvo
