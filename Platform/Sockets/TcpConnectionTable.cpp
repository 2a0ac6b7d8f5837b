/*
 * Lists the system's TCP sockets that are not listening, with their byte counters, by asking the
 * kernel's sock_diag netlink interface for a dump. readTcpConnections runs dumpFamily for IPv4 and
 * then IPv6 into one vector. Each dumpFamily opens its own netlink socket, sends one request
 * through sendDumpRequest, and reads replies until NLMSG_DONE, handing each socket record to
 * appendConnection. appendConnection keeps a record only when it carries a tcp_info attribute long
 * enough to hold the counters.
 */
#include "Platform/Sockets/TcpConnectionTable.h"

#include <cerrno>
#include <cstddef>
#include <algorithm>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Platform/Foundation/UniqueFd.h"

namespace halvo {

namespace {

// NLMSG_OK with the length kept signed (NLMSG_NEXT may take it below zero)
// and compared without mixing signs.
bool messageFits(const nlmsghdr* header, int length) {
    // Needs room for a whole header, a length covering at least the header, and a message ending
    // inside the bytes left, so a truncated tail stops the walk before it is read.
    return length >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
           header->nlmsg_len <= static_cast<unsigned>(length);
}

constexpr std::uint32_t kListenState = 10;  // TCP_LISTEN
// One bit per state number, bits 0 to 11, with bit 10 cleared, so the kernel dumps every state
// except listening.
constexpr std::uint32_t kAllStatesButListen = 0xFFFu & ~(1u << kListenState);

// Retries only on EINTR; a short send or any other error gives false, so the caller never waits
// for replies to a request that did not go out.
bool sendDumpRequest(int fd, std::uint8_t family, std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = kAllStatesButListen;
    // Extension bits are numbered by attribute type minus one; this asks for INET_DIAG_INFO, the
    // attribute holding tcp_info.
    message.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);

    // Zeroed, so nl_pid is 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    while (true) {
        ssize_t n = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (n == static_cast<ssize_t>(sizeof message)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

void appendConnection(const nlmsghdr* header, std::vector<TcpConnection>& out) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return;
    const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (diag->idiag_state == kListenState) return;

    TcpConnection connection;
    connection.family = diag->idiag_family;
    connection.state = diag->idiag_state;
    connection.localPort = ntohs(diag->id.idiag_sport);
    connection.remotePort = ntohs(diag->id.idiag_dport);
    connection.interfaceIndex = diag->id.idiag_if;
    // IPv4 fills only the first 4 bytes; the rest stay zero from the arrays' initialisers.
    const std::size_t addressBytes = connection.family == AF_INET6 ? 16 : 4;
    std::memcpy(connection.local.data(), diag->id.idiag_src, addressBytes);
    std::memcpy(connection.remote.data(), diag->id.idiag_dst, addressBytes);

    bool counted = false;
    // Attributes follow the inet_diag_msg; RTA_NEXT shrinks `remaining` so RTA_OK stops at the end
    // of this message.
    int remaining = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    for (auto* attribute = reinterpret_cast<const rtattr*>(diag + 1); RTA_OK(attribute, remaining);
         attribute = RTA_NEXT(attribute, remaining)) {
        if (attribute->rta_type != INET_DIAG_INFO) continue;
        // Older kernels send a shorter record: take the counters only when
        // they are inside it.
        const std::size_t length = RTA_PAYLOAD(attribute);
        if (length < offsetof(tcp_info, tcpi_bytes_retrans) + sizeof(std::uint64_t)) continue;
        tcp_info info{};
        // A longer record from a newer kernel is cut to this build's tcp_info; info was zeroed
        // first.
        std::memcpy(&info, RTA_DATA(attribute), std::min(length, sizeof info));
        // bytes_acked would count the SYN and FIN as well; sent less
        // retransmitted is the payload that went out.
        connection.bytesSent = info.tcpi_bytes_sent - std::min(info.tcpi_bytes_retrans, info.tcpi_bytes_sent);
        connection.bytesReceived = info.tcpi_bytes_received;
        counted = true;
    }
    // A socket without a usable INET_DIAG_INFO attribute is left out rather than listed with zero
    // counters.
    if (counted) out.push_back(connection);
}

// Reads one family's dump into `out`; false on any failure.
bool dumpFamily(std::uint8_t family, std::vector<TcpConnection>& out) {
    // A fresh socket per family, closed by UniqueFd on every return, so replies of one dump never
    // mix with the next.
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return false;
    // One request per socket, so a fixed number is enough; replies carrying another number are
    // skipped below.
    const std::uint32_t sequence = 1;
    if (!sendDumpRequest(fd.get(), family, sequence)) return false;

    // 64 KiB per read, kept off the stack; thread_local gives each calling thread its own, and
    // alignas lets it be read as nlmsghdr.
    alignas(nlmsghdr) static thread_local char buffer[65536];
    while (true) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (from.nl_pid != 0) continue;  // only the kernel answers a dump
        int length = static_cast<int>(n);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); messageFits(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != sequence) continue;
            if (header->nlmsg_type == NLMSG_DONE) return true;
            // An error reply fails the whole read; anything already appended is thrown away by
            // readTcpConnections.
            if (header->nlmsg_type == NLMSG_ERROR) return false;
            if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY) appendConnection(header, out);
        }
    }
}

}  // namespace

std::optional<std::vector<TcpConnection>> readTcpConnections() {
    // A failure in either family gives none, never a partial list.
    std::vector<TcpConnection> out;
    if (!dumpFamily(AF_INET, out)) return std::nullopt;
    if (!dumpFamily(AF_INET6, out)) return std::nullopt;
    return out;
}

}  // namespace halvo
