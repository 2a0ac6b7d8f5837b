#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Foundation/UniqueFd.h"

namespace halvo {

// IPv4 addresses cross this interface as the four bytes of a socket address
// (`in_addr::s_addr`, network order) and are compared as stored.

// One entry of the system's interface address list, in list order.
struct InterfaceAddress {
    std::optional<std::string> name;
    int family = 0;         // AF_INET, AF_INET6, AF_PACKET, or 0 when the entry has no address
    std::uint32_t ipv4 = 0; // the address when family is AF_INET

    friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

enum class WaitResult {
    readable,     // a datagram can be received
    errorQueued,  // an ICMP error (or a local one) waits in the socket's error queue
    timedOut,
    failed,
};

struct ReceiveResult {
    enum class Status { datagram, wouldBlock, failed };
    Status status = Status::failed;
    std::size_t length = 0;  // bytes stored, at most the buffer's size (a longer datagram is cut)
    std::uint32_t from = 0;  // sender's IPv4 address when the caller asked for it
};

// One entry of a socket's error queue: the answer a router or the target
// sent back about one of our datagrams.
struct QueuedError {
    std::size_t length = 0;                 // bytes of our own datagram stored in the buffer
    std::uint32_t destination = 0;          // where that datagram was sent
    std::uint8_t origin = 0;                // SO_EE_ORIGIN_*
    std::uint8_t type = 0;                  // ICMP type when the origin is ICMP
    std::uint8_t code = 0;                  // ICMP code when the origin is ICMP
    std::optional<std::uint32_t> offender;  // the address that sent the ICMP error
};

// A socket just opened, or why not: a refusal is a matter of permission
// (EACCES, EPERM), which a retry does not change.
struct OpenedSocket {
    UniqueFd fd;
    bool refused = false;

    explicit operator bool() const { return static_cast<bool>(fd); }
};

// The socket and interface calls the network probes make. The system form
// (`systemSocketApi()`) makes the real Linux calls; tests substitute their own
// to feed crafted datagrams, fail chosen steps or drive the clock.
//
// Calls that can fail report it by their result; errno is not part of the
// contract.
class SocketApi {
public:
    virtual ~SocketApi() = default;

    // AF_INET/SOCK_DGRAM/IPPROTO_ICMP: needs no privilege where the group range
    // (net.ipv4.ping_group_range) allows it, and is refused where it does
    // not. The kernel writes the socket's own port into the echo identifier
    // and delivers replies without the IP header.
    [[nodiscard]] virtual OpenedSocket openIcmpDatagram() = 0;
    // AF_INET/SOCK_RAW/IPPROTO_ICMP: needs CAP_NET_RAW, refused without it.
    // Echo requests leave as written; every echo reply, unreachable and
    // time-exceeded message the host receives arrives with its IP header
    // (other types are filtered out).
    [[nodiscard]] virtual OpenedSocket openIcmpRaw() = 0;
    [[nodiscard]] virtual UniqueFd openUdpDatagram() = 0;

    [[nodiscard]] virtual bool connect(int fd, std::uint32_t address, std::uint16_t port) = 0;
    // Binds to the wildcard address and `port` (0: the system picks one).
    [[nodiscard]] virtual bool bind(int fd, std::uint16_t port) = 0;
    // The local address and port (host order) of a bound or connected socket.
    struct LocalAddress {
        std::uint32_t address = 0;
        std::uint16_t port = 0;
    };
    [[nodiscard]] virtual std::optional<LocalAddress> localAddress(int fd) = 0;

    // Every later packet of the socket leaves through the interface `index`.
    [[nodiscard]] virtual bool bindToInterface(int fd, std::uint32_t index) = 0;
    [[nodiscard]] virtual bool setTimeToLive(int fd, int ttl) = 0;
    // Asks for ICMP errors about our datagrams in the error queue.
    [[nodiscard]] virtual bool enableErrorQueue(int fd) = 0;

    // Bytes sent, or -1.
    [[nodiscard]] virtual long send(int fd, std::span<const std::uint8_t> bytes) = 0;
    [[nodiscard]] virtual long sendTo(int fd, std::span<const std::uint8_t> bytes, std::uint32_t address) = 0;

    // Waits up to `timeoutMs` for the socket; an interrupted wait goes on
    // with the time that is left of the budget.
    [[nodiscard]] virtual WaitResult waitReadable(int fd, int timeoutMs) = 0;
    // Never blocks: `wouldBlock` when nothing is there after all.
    [[nodiscard]] virtual ReceiveResult receive(int fd, std::span<std::uint8_t> buffer) = 0;
    [[nodiscard]] virtual ReceiveResult receiveFrom(int fd, std::span<std::uint8_t> buffer) = 0;
    // Takes one entry off the error queue into `buffer` (our own datagram as
    // sent); none when the queue is empty or unreadable, and then a pending
    // socket error is cleared as well.
    [[nodiscard]] virtual std::optional<QueuedError> receiveQueuedError(int fd, std::span<std::uint8_t> buffer) = 0;

    // The interface address list; none when it cannot be read.
    [[nodiscard]] virtual std::optional<std::vector<InterfaceAddress>> interfaceAddresses() = 0;
    // 0 when no interface has that name.
    [[nodiscard]] virtual std::uint32_t interfaceIndex(const std::string& name) = 0;

    // Monotonic time since boot; not disturbed by wall-clock changes.
    [[nodiscard]] virtual std::uint64_t uptimeNanoseconds() = 0;
    // From the system's random source.
    [[nodiscard]] virtual bool fillRandom(std::span<std::uint8_t> bytes) = 0;
};

// The real calls. Shared by all threads: it holds no state.
SocketApi& systemSocketApi();

}  // namespace halvo
