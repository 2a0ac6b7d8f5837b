/*
 * Implements SocketApi with direct Linux calls on IPv4 sockets: opening ICMP and UDP sockets,
 * binding, sending, waiting, receiving, reading the ICMP error queue, listing interfaces, and
 * reading the monotonic clock and random source. Most calls retry on EINTR, so a signal does not
 * show up as a failure. Receives pass MSG_DONTWAIT and report wouldBlock instead of blocking,
 * leaving the waiting to waitReadable. errno is read right after each failing call and folded into
 * the result types, since callers never see it.
 */
#include "Platform/Sockets/LinuxSocketApi.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <net/if.h>
// After net/if.h: it pulls in linux/if.h, which must not come first.
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#ifndef SO_BINDTOIFINDEX
// A kernel without this option answers ENOPROTOOPT, which bindToInterface handles by falling back
// to the interface name.
#define SO_BINDTOIFINDEX 62
#endif

namespace halvo {

namespace {

// The address is already in network order and is stored as is; only the port is converted from
// host order.
sockaddr_in socketAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = address;
    return sa;
}

// Lets interfaceAddresses free the getifaddrs list on every return path.
struct IfaddrsFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// Any count, zero included, is a datagram; EAGAIN or EWOULDBLOCK becomes wouldBlock, and every
// other error keeps the default failed status. errno must still be the one from the call.
ReceiveResult receiveResult(ssize_t n) {
    ReceiveResult result;
    if (n >= 0) {
        result.status = ReceiveResult::Status::datagram;
        result.length = static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        result.status = ReceiveResult::Status::wouldBlock;
    }
    return result;
}

// Only EACCES and EPERM mark the attempt as refused; any other failure leaves refused false.
OpenedSocket opened(int fd) {
    if (fd >= 0) return {UniqueFd(fd), false};
    return {UniqueFd(), errno == EACCES || errno == EPERM};
}

}  // namespace

OpenedSocket LinuxSocketApi::openIcmpDatagram() {
    return opened(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
}

OpenedSocket LinuxSocketApi::openIcmpRaw() {
    OpenedSocket socket = opened(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!socket) return socket;
    // A raw socket gets a copy of every ICMP message the host receives; only
    // the three types a probe can use are let through (a set bit blocks).
    icmp_filter filter{};
    // A set bit n blocks ICMP type n. Echo reply 0, unreachable 3 and time exceeded 11 give the
    // mask 0x809, and its complement blocks every other type.
    filter.data = ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED));
    // When the filter cannot be set, the open socket is dropped and an empty result with refused
    // false is returned, so no unfiltered socket reaches the caller.
    if (::setsockopt(socket.fd.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) return {};
    return socket;
}

UniqueFd LinuxSocketApi::openUdpDatagram() {
    return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
}

bool LinuxSocketApi::connect(int fd, std::uint32_t address, std::uint16_t port) {
    auto sa = socketAddress(address, port);
    while (true) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool LinuxSocketApi::bind(int fd, std::uint16_t port) {
    // INADDR_ANY is zero, so htonl changes nothing, but it keeps the argument in the network order
    // socketAddress expects.
    auto sa = socketAddress(htonl(INADDR_ANY), port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

std::optional<SocketApi::LocalAddress> LinuxSocketApi::localAddress(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return std::nullopt;
    // A short or non-IPv4 address is rejected. The port comes back in host order while the address
    // stays in network order.
    if (length < sizeof sa || sa.sin_family != AF_INET) return std::nullopt;
    return LocalAddress{sa.sin_addr.s_addr, ntohs(sa.sin_port)};
}

bool LinuxSocketApi::bindToInterface(int fd, std::uint32_t index) {
    int value = static_cast<int>(index);
    // ENOPROTOOPT means the kernel lacks this option; any other error is a real failure and skips
    // the fallback.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) == 0) return true;
    if (errno != ENOPROTOOPT) return false;
    // Kernels before 5.0 know the binding only by interface name.
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(index, name)) return false;
    // The name goes without its terminating NUL; an unknown index already failed at
    // if_indextoname.
    return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) == 0;
}

bool LinuxSocketApi::setTimeToLive(int fd, int ttl) {
    return ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0;
}

bool LinuxSocketApi::enableErrorQueue(int fd) {
    int on = 1;
    // With this set, ICMP errors about sent datagrams wait in the error queue, where waitReadable
    // sees them as POLLERR and receiveQueuedError takes them off.
    return ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
}

long LinuxSocketApi::send(int fd, std::span<const std::uint8_t> bytes) {
    while (true) {
        // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

long LinuxSocketApi::sendTo(int fd, std::span<const std::uint8_t> bytes, std::uint32_t address) {
    auto sa = socketAddress(address, 0);
    while (true) {
        ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa),
                             sizeof sa);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

WaitResult LinuxSocketApi::waitReadable(int fd, int timeoutMs) {
    // A negative timeout would make poll wait forever, so it is clamped to 0, a single
    // non-blocking look.
    if (timeoutMs < 0) timeoutMs = 0;
    // The deadline is fixed once, so repeated interruptions cannot stretch the total wait past the
    // budget.
    const std::uint64_t deadline = uptimeNanoseconds() + static_cast<std::uint64_t>(timeoutMs) * 1'000'000;
    int remaining = timeoutMs;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, remaining);
        if (rc > 0) {
            // POLLERR is checked before POLLIN, so a queued error is reported even when a datagram
            // is waiting as well.
            if (p.revents & POLLERR) return WaitResult::errorQueued;
            if (p.revents & POLLIN) return WaitResult::readable;
            return WaitResult::failed;  // POLLHUP or POLLNVAL: nothing will come
        }
        if (rc == 0) return WaitResult::timedOut;
        if (errno != EINTR) return WaitResult::failed;
        // A signal cut the wait short: go on with what is left of the budget,
        // rounded up so that a few microseconds left still get one last look.
        const std::uint64_t now = uptimeNanoseconds();
        if (now >= deadline) return WaitResult::timedOut;
        // For example, 2.5 ms left gives (2'500'000 + 999'999) / 1'000'000 = 3 ms, and 1 µs left
        // gives 1 ms rather than 0.
        remaining = static_cast<int>((deadline - now + 999'999) / 1'000'000);
    }
}

ReceiveResult LinuxSocketApi::receive(int fd, std::span<std::uint8_t> buffer) {
    while (true) {
        // Even on a blocking socket this is a single look, and a datagram longer than the buffer
        // is cut to its size.
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return receiveResult(n);
    }
}

ReceiveResult LinuxSocketApi::receiveFrom(int fd, std::span<std::uint8_t> buffer) {
    while (true) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &length);
        if (n < 0 && errno == EINTR) continue;
        auto result = receiveResult(n);
        // The sender is filled in only for a datagram that came with a full IPv4 address;
        // otherwise from stays 0.
        if (n >= 0 && length >= sizeof from && from.sin_family == AF_INET) result.from = from.sin_addr.s_addr;
        return result;
    }
}

std::optional<QueuedError> LinuxSocketApi::receiveQueuedError(int fd, std::span<std::uint8_t> buffer) {
    sockaddr_in destination{};
    // Aligned for cmsghdr so that CMSG_FIRSTHDR and CMSG_NXTHDR walk correctly aligned records.
    alignas(cmsghdr) char control[512];
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &destination;
    msg.msg_namelen = sizeof destination;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // A pending socket error without a queue entry would wake every
        // later wait at once: take it off.
        int pending = 0;
        socklen_t length = sizeof pending;
        (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
        return std::nullopt;
    }

    // Only an IP_RECVERR record long enough for sock_extended_err counts, and the first such
    // record is returned. If none is found the result is empty, although the entry has already
    // been taken off the queue.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
        if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
        sock_extended_err ee;
        // Copied out byte by byte so that where the record sits in the control buffer does not
        // matter for alignment.
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        QueuedError error;
        // n counts the bytes of our own datagram copied back into buffer, not the bytes of the
        // ICMP message.
        error.length = static_cast<std::size_t>(n);
        if (msg.msg_namelen >= sizeof destination && destination.sin_family == AF_INET)
            error.destination = destination.sin_addr.s_addr;
        error.origin = ee.ee_origin;
        error.type = ee.ee_type;
        error.code = ee.ee_code;
        // The offender's address follows the record inside the same message.
        if (c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in))) {
            sockaddr_in offender;
            std::memcpy(&offender, CMSG_DATA(c) + sizeof(sock_extended_err), sizeof offender);
            if (offender.sin_family == AF_INET) error.offender = offender.sin_addr.s_addr;
        }
        return error;
    }
    return std::nullopt;
}

std::optional<std::vector<InterfaceAddress>> LinuxSocketApi::interfaceAddresses() {
    ifaddrs* raw = nullptr;
    // On failure there is no list at all, not a partial one.
    if (::getifaddrs(&raw) != 0) return std::nullopt;
    std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    std::vector<InterfaceAddress> out;
    // Every entry is kept, including those without a name or an address, so the result follows the
    // system list in order.
    for (ifaddrs* entry = raw; entry; entry = entry->ifa_next) {
        InterfaceAddress item;
        if (entry->ifa_name) item.name = entry->ifa_name;
        if (entry->ifa_addr) {
            item.family = entry->ifa_addr->sa_family;
            if (item.family == AF_INET) {
                sockaddr_in sa;
                // ifa_addr is a generic sockaddr pointer, so the IPv4 form is copied out, not
                // cast.
                std::memcpy(&sa, entry->ifa_addr, sizeof sa);
                item.ipv4 = sa.sin_addr.s_addr;
            }
        }
        out.push_back(std::move(item));
    }
    return out;
}

std::uint32_t LinuxSocketApi::interfaceIndex(const std::string& name) { return ::if_nametoindex(name.c_str()); }

std::uint64_t LinuxSocketApi::uptimeNanoseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 3 s and 250 ns give 3'000'000'250.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool LinuxSocketApi::fillRandom(std::span<std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // getrandom may return fewer bytes than asked, so each pass continues at done until the
        // span is full; an empty span succeeds without a call.
        ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

SocketApi& systemSocketApi() {
    // A function-local static is built once, safely across threads, on first use.
    static LinuxSocketApi api;
    return api;
}

}  // namespace halvo
