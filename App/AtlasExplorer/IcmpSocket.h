#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>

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

// Without ICMP sockets the latency probe, the route tracer and the atlas's
// egress path quietly have nothing, so the first refusal is told once, with
// the setting that decides it; later refusals are not told again.
class RefusalNotice {
public:
    static constexpr std::string_view kMessage =
        "HalvoVPNMac: ICMP sockets are refused to this process (net.ipv4.ping_group_range does not include "
        "its group); latency probes, route traces and the atlas's egress path stay empty";

    using Writer = std::function<void(std::string_view line)>;
    explicit RefusalNotice(Writer writer) : writer_(std::move(writer)) {}
    RefusalNotice(const RefusalNotice&) = delete;
    RefusalNotice& operator=(const RefusalNotice&) = delete;

    // The process's own notice, written to standard error.
    static RefusalNotice& process();

    // Any thread.
    void refused();
    [[nodiscard]] bool given() const { return given_.load(); }

private:
    Writer writer_;
    std::atomic<bool> given_{false};
};

// None when neither kind can be opened; a refusal of both (the group range
// leaves us out and we may not open raw sockets) is told through `notice`.
[[nodiscard]] std::optional<Socket> openSocket(SocketApi& api, RefusalNotice& notice);
[[nodiscard]] std::optional<Socket> openSocket(SocketApi& api);

}  // namespace halvo::icmp
