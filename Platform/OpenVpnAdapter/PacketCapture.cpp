/*
 * Opens a packet socket bound to one device and reads its traffic in batches of up to kBatch with
 * recvmmsg, into fixed per-slot buffers. It classifies each packet's protocol and direction from
 * the link-layer address. Consecutive packets of the same direction are passed to the caller's
 * sink as one run. The buffers and the address array are allocated once per capture and reused by
 * every batch.
 */
#include "Platform/OpenVpnAdapter/PacketCapture.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace halvo {

Result<std::unique_ptr<PacketCapture>> PacketCapture::open(int interfaceIndex, std::size_t packetSize) {
    // Protocol 0 until bound: the socket sees nothing of other devices in
    // the meantime.
    UniqueFd socket(::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) {
        return failure(PlatformError{kPacketCaptureErrorDomain, errno, std::string("socket: ") + std::strerror(errno)});
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    // Binding with ETH_P_ALL and the interface index starts capture of every protocol, but on this
    // device only.
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = interfaceIndex;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return failure(PlatformError{kPacketCaptureErrorDomain, errno, std::string("bind: ") + std::strerror(errno)});
    }
    return std::unique_ptr<PacketCapture>(new PacketCapture(std::move(socket), interfaceIndex, packetSize));
}

PacketCapture::PacketCapture(UniqueFd socket, int index, std::size_t packetSize)
    : socket_(std::move(socket)), index_(index), packetSize_(packetSize == 0 ? 2048 : packetSize),
      buffers_(kBatch * packetSize_), names_(kBatch) {}

std::size_t PacketCapture::readAvailable(const Sink& sink, std::size_t maximumBatches) {
    std::size_t total = 0;
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    PacketBytes packets[kBatch];
    PacketProtocol protocols[kBatch];
    bool sent[kBatch];

    for (std::size_t batch = 0; batch < maximumBatches && socket_; ++batch) {
        // The headers are rebuilt on each pass because recvmmsg writes msg_len and msg_namelen
        // back into them.
        for (std::size_t i = 0; i < kBatch; ++i) {
            vectors[i] = iovec{buffers_.data() + i * packetSize_, packetSize_};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &names_[i];
            messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_ll);
        }
        const int n = ::recvmmsg(socket_.get(), messages, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;  // nothing waiting (EAGAIN) or an error: the caller's watch decides
        for (int i = 0; i < n; ++i) {
            const auto* data = buffers_.data() + static_cast<std::size_t>(i) * packetSize_;
            // msg_len is the number of bytes received; the min keeps the length within the slot.
            const std::size_t length = std::min<std::size_t>(messages[i].msg_len, packetSize_);
            packets[i] = PacketBytes(data, length);
            const int ethertype = ntohs(names_[i].sll_protocol);
            // The link-layer protocol decides first; otherwise the version nibble of the first
            // byte does, so 0x60 reads as IPv6 and anything else, or an empty packet, reads as
            // IPv4.
            if (ethertype == ETH_P_IP) protocols[i] = AF_INET;
            else if (ethertype == ETH_P_IPV6) protocols[i] = AF_INET6;
            else protocols[i] = length > 0 && (data[0] >> 4) == 6 ? AF_INET6 : AF_INET;
            // PACKET_OUTGOING marks packets the device sent; every other packet type counts as
            // received.
            sent[i] = names_[i].sll_pkttype == PACKET_OUTGOING;
        }
        // Hand over runs of one direction, in order.
        int start = 0;
        // i == n closes the last run: directions sent, sent, received give two sink calls, packets
        // 0–1 as sent and then packet 2 as received.
        for (int i = 1; i <= n; ++i) {
            if (i == n || sent[i] != sent[start]) {
                const auto count = static_cast<std::size_t>(i - start);
                sink(sent[start], std::span<const PacketBytes>(packets + start, count),
                     std::span<const PacketProtocol>(protocols + start, count));
                start = i;
            }
        }
        total += static_cast<std::size_t>(n);
        // A short batch means the queue is empty, so no further recvmmsg call is made.
        if (n < static_cast<int>(kBatch)) break;
    }
    return total;
}

int PacketCapture::takeError() {
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears the pending error; if getsockopt itself fails, its own errno is
    // returned instead.
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

}  // namespace halvo
