#include "Platform/NetworkExtension/TunDevicePacketFlow.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace halvo {
namespace {

constexpr std::size_t kMaximumPacketSize = 65535;

PlatformError systemError(const std::string& what, int error) {
    return PlatformError{"NSPOSIXErrorDomain", error, what + ": " + std::strerror(error)};
}

}  // namespace

TunDevicePacketFlow::TunDevicePacketFlow(Options options)
    : options_(std::move(options)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    reader_ = std::thread([this] { run(); });
}

TunDevicePacketFlow::~TunDevicePacketFlow() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wakeReader();
    changed_.notify_all();
    if (reader_.joinable()) reader_.join();
}

std::optional<PlatformError> TunDevicePacketFlow::open() {
    std::lock_guard lock(mutex_);
    if (device_) return std::nullopt;
    if (options_.namePrefix.empty() || options_.namePrefix.size() > IFNAMSIZ - 3 ||
        options_.namePrefix.find('%') != std::string::npos) {
        return PlatformError{"NSPOSIXErrorDomain", EINVAL, "bad tunnel device name prefix"};
    }
    UniqueFd fd(::open(options_.controlPath.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return systemError("open " + options_.controlPath, errno);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The kernel puts the first free number in place of %d.
    const std::string pattern = options_.namePrefix + "%d";
    std::memcpy(request.ifr_name, pattern.c_str(), pattern.size() + 1);
    if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) return systemError("TUNSETIFF", errno);
    auto device = std::make_shared<Device>();
    device->info.name.assign(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
    device->info.index = static_cast<int>(::if_nametoindex(device->info.name.c_str()));
    if (device->info.index == 0) return systemError("if_nametoindex " + device->info.name, errno);
    device->fd = std::move(fd);
    device_ = std::move(device);
    wakeReader();
    changed_.notify_all();
    return std::nullopt;
}

void TunDevicePacketFlow::close() {
    std::unique_lock lock(mutex_);
    if (!device_) return;
    device_.reset();
    wakeReader();
    // The reader's copy is the device's last descriptor but ours: once it
    // lets go, the device is gone.
    changed_.wait(lock, [&] { return !readerUsesDevice_ || ending_; });
}

std::optional<TunnelDevice> TunDevicePacketFlow::device() const {
    std::lock_guard lock(mutex_);
    if (!device_) return std::nullopt;
    return device_->info;
}

void TunDevicePacketFlow::readPackets(ReadCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        completion_ = std::move(completion);
    }
    // The reader waits for a read on the condition, never in poll (it polls
    // only with a read outstanding): no need to wake the poll.
    changed_.notify_all();
}

bool TunDevicePacketFlow::writePackets(std::span<const PacketBytes> packets, std::span<const PacketProtocol>) {
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(mutex_);
        device = device_;
    }
    if (!device) return false;
    std::size_t written = 0;
    for (const auto& packet : packets) {
        for (;;) {
            const ssize_t n = ::write(device->fd.get(), packet.data(), packet.size());
            if (n >= 0) {
                ++written;
                break;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // The device's queue towards the kernel is full: wait for room
                // rather than drop a packet that arrived through the tunnel.
                pollfd p{device->fd.get(), POLLOUT, 0};
                if (::poll(&p, 1, 100) >= 0) continue;
            }
            break;  // a packet the kernel refuses (malformed) is dropped alone
        }
    }
    return written > 0 || packets.empty();
}

void TunDevicePacketFlow::wakeReader() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void TunDevicePacketFlow::run() {
    std::vector<std::uint8_t> storage(kBatchSize * kMaximumPacketSize);
    std::vector<PacketBytes> packets;
    std::vector<PacketProtocol> protocols;
    packets.reserve(kBatchSize);
    protocols.reserve(kBatchSize);
    bool drained = false;  // the last read found the device's queue empty
    for (;;) {
        std::shared_ptr<Device> device;
        {
            std::unique_lock lock(mutex_);
            readerUsesDevice_ = false;
            changed_.notify_all();
            changed_.wait(lock, [&] { return ending_ || (device_ && completion_); });
            if (ending_) return;
            device = device_;
            readerUsesDevice_ = true;
        }
        // Takes what is queued (the descriptor does not block) and waits on
        // the device only when the last read found nothing: under load a
        // batch costs its reads alone.
        if (drained) {
            pollfd fds[2] = {{device->fd.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN)) {
                std::uint64_t count;
                [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
            }
            drained = false;
            continue;
        }
        packets.clear();
        protocols.clear();
        drained = true;
        for (std::size_t i = 0; i < kBatchSize; ++i) {
            std::uint8_t* slot = storage.data() + i * kMaximumPacketSize;
            const ssize_t n = ::read(device->fd.get(), slot, kMaximumPacketSize);
            if (n <= 0) break;
            packets.emplace_back(slot, static_cast<std::size_t>(n));
            protocols.push_back((slot[0] >> 4) == 6 ? AF_INET6 : AF_INET);
            if (i + 1 == kBatchSize) drained = false;  // more may be queued
        }
        if (packets.empty()) continue;
        ReadCompletion completion;
        {
            std::lock_guard lock(mutex_);
            // A device closed while its packets were read: they go nowhere.
            if (device_ != device || !completion_) continue;
            completion = std::move(*completion_);
            completion_.reset();
            readerUsesDevice_ = false;
            changed_.notify_all();
        }
        device.reset();
        completion(packets, protocols);
    }
}

}  // namespace halvo
