#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Platform/Sockets/SocketApi.h"

namespace halvo::icmp {

struct Received {
    enum class Status {
        datagram,  // `length` bytes of an ICMP datagram are in the buffer, sent by `from`
        skip,      // the wake-up carried nothing to look at; wait again
        failed,    // the receive failed
    };
    Status status = Status::failed;
    std::size_t length = 0;
    std::uint32_t from = 0;  // network order
};

// Takes what woke a wait on an ICMP datagram socket. Echo replies come as
// the socket delivers them. ICMP errors about our requests (time exceeded,
// unreachable) come from the socket's error queue; they are handed on as the
// ICMP message the sender wrote, so that one classification serves both:
//   type, code, checksum 0, 4 unused bytes,
//   a 20-byte IPv4 header of our packet (destination = where we sent it),
//   our ICMP message as sent (with the identifier the kernel put in),
// and `from` is the address that sent the error. Errors that did not come
// over ICMP (raised locally) are skipped.
[[nodiscard]] Received take(SocketApi& api, int fd, WaitResult woke, std::span<std::uint8_t> buffer);

}  // namespace halvo::icmp
