#pragma once

#include <optional>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/Sockets/SocketApi.h"

namespace halvo::icmp {

// The ICMP socket a probe works with. The unprivileged datagram kind is
// taken where the system allows it (net.ipv4.ping_group_range covers our
// group). A stock kernel allows it to no one ("1 0"), so a process that may
// open a raw socket (CAP_NET_RAW, root) falls back to one. The two differ:
//  - datagram: the kernel writes the socket's port into the echo identifier,
//    delivers only replies to this socket, without the IP header, and queues
//    ICMP errors about our requests in the error queue (IP_RECVERR);
//  - raw: requests leave exactly as written, and the socket sees every echo
//    reply, unreachable and time-exceeded message the host receives, with the
//    IP header, errors included. The probe itself must pick out its own by
//    identifier, sequence and payload.
struct Socket {
    enum class Kind { datagram, raw };
    UniqueFd fd;
    Kind kind = Kind::datagram;
};

// None when neither kind can be opened.
[[nodiscard]] std::optional<Socket> openSocket(SocketApi& api);

}  // namespace halvo::icmp
