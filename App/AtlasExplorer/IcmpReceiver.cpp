/*
 * Turns a wake-up on an ICMP socket into one Received. Plain replies are read as they come. Queued
 * errors are rebuilt in the buffer into the ICMP error message the sender wrote, so that callers
 * classify both the same way.
 */
#include "App/AtlasExplorer/IcmpReceiver.h"

#include <linux/errqueue.h>

#include <algorithm>
#include <cstring>

namespace halvo::icmp {

namespace {

constexpr std::size_t kErrorHeader = 8;  // type, code, checksum, unused
constexpr std::size_t kEmbeddedIpHeader = 20;

Received fromErrorQueue(SocketApi& api, int fd, std::span<std::uint8_t> buffer) {
    constexpr std::size_t front = kErrorHeader + kEmbeddedIpHeader;
    // There must be room past the 28 bytes that are rebuilt in front of our queued message.
    if (buffer.size() <= front) return {Received::Status::skip};
    auto error = api.receiveQueuedError(fd, buffer.subspan(front));
    if (!error || error->origin != SO_EE_ORIGIN_ICMP) return {Received::Status::skip};

    // receiveQueuedError wrote our sent message at offset 28; the header bytes before it are built
    // here, starting from zero.
    std::fill(buffer.begin(), buffer.begin() + front, std::uint8_t{0});
    buffer[0] = error->type;
    buffer[1] = error->code;
    std::uint8_t* ip = buffer.data() + kErrorHeader;
    const std::size_t total = kEmbeddedIpHeader + error->length;
    ip[0] = 0x45;  // version 4, 20-byte header
    ip[2] = static_cast<std::uint8_t>(total >> 8);
    ip[3] = static_cast<std::uint8_t>(total & 0xFF);
    ip[9] = 1;  // ICMP
    std::memcpy(ip + 16, &error->destination, 4);

    Received received;
    received.status = Received::Status::datagram;
    // Cut to the buffer's size when the queued message filled the buffer.
    received.length = std::min(buffer.size(), front + error->length);
    received.from = error->offender.value_or(0);
    return received;
}

}  // namespace

Received take(SocketApi& api, int fd, WaitResult woke, std::span<std::uint8_t> buffer) {
    if (woke == WaitResult::errorQueued) return fromErrorQueue(api, fd, buffer);
    auto got = api.receiveFrom(fd, buffer);
    switch (got.status) {
        case ReceiveResult::Status::datagram:
            return {Received::Status::datagram, got.length, got.from};
        case ReceiveResult::Status::wouldBlock:
            // Nothing was waiting after all.
            return {Received::Status::skip};
        case ReceiveResult::Status::failed:
            break;
    }
    return {Received::Status::failed};
}

}  // namespace halvo::icmp
