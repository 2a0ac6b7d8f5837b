#include "Platform/OpenVpnAdapter/CorePacketChannel.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace halvo {
namespace {

constexpr int kSocketBuffer = 4 << 20;

PlatformError systemError(const char* what, int error) {
    return PlatformError{"NSPOSIXErrorDomain", error, std::string(what) + ": " + std::strerror(error)};
}

}  // namespace

PacketProtocol packetProtocol(PacketBytes packet) noexcept {
    return !packet.empty() && (packet[0] >> 4) == 6 ? AF_INET6 : AF_INET;
}

Result<CorePacketChannel::Opened> CorePacketChannel::open(std::shared_ptr<PacketFlow> flow,
                                                           std::shared_ptr<PacketFlowCounters> counters) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        return failure(systemError("socketpair", errno));
    }
    UniqueFd ours(fds[0]);
    UniqueFd core(fds[1]);
    // Room for a burst in each direction; the kernel caps it at its maximum.
    for (int fd : {fds[0], fds[1]}) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    std::unique_ptr<CorePacketChannel> channel(
        new CorePacketChannel(std::move(ours), std::move(flow), std::move(counters)));
    try {
        channel->thread_ = std::thread([c = channel.get()] { c->run(); });
    } catch (const std::system_error& e) {
        return failure(systemError("thread", e.code().value()));
    }
    return Opened{std::move(channel), core.release()};
}

CorePacketChannel::CorePacketChannel(UniqueFd ours, std::shared_ptr<PacketFlow> flow,
                                     std::shared_ptr<PacketFlowCounters> counters)
    : fd_(std::move(ours)), flow_(std::move(flow)), counters_(std::move(counters)) {}

CorePacketChannel::~CorePacketChannel() { close(); }

void CorePacketChannel::close() {
    if (!closing_.exchange(true)) {
        // Wakes the thread's recvmmsg; the core's end sees the end of file.
        ::shutdown(fd_.get(), SHUT_RDWR);
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool CorePacketChannel::send(std::span<const PacketBytes> packets) {
    if (packets.empty()) return true;
    std::vector<mmsghdr> messages(packets.size());
    std::vector<iovec> vectors(packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        vectors[i] = {const_cast<std::uint8_t*>(packets[i].data()), packets[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    while (done < packets.size()) {
        const int sent = ::sendmmsg(fd_.get(), messages.data() + done, static_cast<unsigned>(packets.size() - done),
                                    MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            // They left the device all the same, as its own counters say.
            std::int64_t bytes = 0;
            for (std::size_t i = done; i < packets.size(); ++i) bytes += packets[i].size();
            counters_->countOut(bytes, static_cast<std::int64_t>(packets.size() - done));
            counters_->countErrorsOut(static_cast<std::int64_t>(packets.size() - done));
            return false;
        }
        std::int64_t bytes = 0;
        for (std::size_t i = done; i < done + static_cast<std::size_t>(sent); ++i) bytes += packets[i].size();
        counters_->countOut(bytes, sent);
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

void CorePacketChannel::run() {
    std::vector<std::uint8_t> storage(kBatchSize * kMaximumPacketSize);
    std::vector<iovec> vectors(kBatchSize);
    std::vector<mmsghdr> messages(kBatchSize);
    std::vector<PacketBytes> packets;
    std::vector<PacketProtocol> protocols;
    packets.reserve(kBatchSize);
    protocols.reserve(kBatchSize);
    while (!closing_.load()) {
        for (std::size_t i = 0; i < kBatchSize; ++i) {
            vectors[i] = {storage.data() + i * kMaximumPacketSize, kMaximumPacketSize};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // Waits for the first packet, then takes whatever else is queued.
        const int received = ::recvmmsg(fd_.get(), messages.data(), kBatchSize, MSG_WAITFORONE, nullptr);
        if (received < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (received == 0) return;
        packets.clear();
        protocols.clear();
        std::int64_t bytes = 0;
        for (int i = 0; i < received; ++i) {
            const auto length = messages[i].msg_len;
            // An empty message is the core's end closing.
            if (length == 0) continue;
            PacketBytes packet(storage.data() + static_cast<std::size_t>(i) * kMaximumPacketSize, length);
            packets.push_back(packet);
            protocols.push_back(packetProtocol(packet));
            bytes += length;
        }
        if (packets.empty()) return;
        if (flow_->writePackets(packets, protocols)) {
            counters_->countIn(bytes, static_cast<std::int64_t>(packets.size()));
        } else {
            counters_->countErrorsIn(static_cast<std::int64_t>(packets.size()));
        }
    }
}

}  // namespace halvo
