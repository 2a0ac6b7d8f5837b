#pragma once

// The packet flow of a Linux TUN device: what the system's packet flow is
// for a packet-tunnel provider here. The device (/dev/net/tun, IFF_TUN |
// IFF_NO_PI, close-on-exec, named "<prefix>N" with the first free N) is made
// by open() when a session's network settings are first applied, and goes
// away with close(), taking its addresses and routes with it.
//
// readPackets() completes with the packets the kernel routed into the
// device, in batches of up to kBatchSize (one read() each, taken while more
// are queued), on the flow's own reader thread; no read completes while
// there is no device. writePackets() writes each packet to the device on the
// caller's thread; false when there is no device or none could be written.
//
// Threads: every operation from any thread. close() and the destructor wait
// until the reader thread no longer uses the device.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Foundation/PlatformError.h"
#include "Platform/Foundation/UniqueFd.h"
#include "Platform/NetworkExtension/PacketFlow.h"
#include "Platform/NetworkExtension/TunnelDevice.h"

namespace halvo {

class TunDevicePacketFlow final : public PacketFlow {
public:
    static constexpr std::size_t kBatchSize = 64;

    struct Options {
        // Device names: prefix + the first free number ("utun0", "utun1" ...).
        std::string namePrefix = "utun";
        std::string controlPath = "/dev/net/tun";
    };

    explicit TunDevicePacketFlow(Options options);
    TunDevicePacketFlow() : TunDevicePacketFlow(Options{}) {}
    ~TunDevicePacketFlow() override;
    TunDevicePacketFlow(const TunDevicePacketFlow&) = delete;
    TunDevicePacketFlow& operator=(const TunDevicePacketFlow&) = delete;

    // Makes the device unless there is one. None when it exists now.
    [[nodiscard]] std::optional<PlatformError> open();
    // Closes the device (the kernel removes it); a pending read stays
    // pending until the next device.
    void close();
    // The device, or none.
    [[nodiscard]] std::optional<TunnelDevice> device() const;

    // ---- PacketFlow -----------------------------------------------------
    void readPackets(ReadCompletion completion) override;
    [[nodiscard]] bool writePackets(std::span<const PacketBytes> packets,
                                    std::span<const PacketProtocol> protocols) override;

private:
    struct Device {
        UniqueFd fd;
        TunnelDevice info;
    };

    void run();
    void wakeReader();

    const Options options_;
    UniqueFd wake_;  // eventfd: a new read, a new or closed device, or the end

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<Device> device_;
    std::optional<ReadCompletion> completion_;
    bool readerUsesDevice_ = false;
    bool ending_ = false;
    std::thread reader_;
};

}  // namespace halvo
