/*
 * Talks rtnetlink to the kernel over one NETLINK_ROUTE socket to bring a link up or down and set
 * its MTU, turn off IPv6 address generation, add and delete addresses and routes, and look up the
 * route to an address. Each operation builds its message with Request (netlink header, family
 * header, then padded attributes), and finish() writes the total length. exchange then stamps a
 * fresh sequence number on the message, sends it, and reads until the answer carrying that number
 * arrives. Operations return an errno-style code, 0 on success, and lookupRoute parses the
 * kernel's reply into a RouteLookup. The sequence counter lives on the socket and is shared by
 * every call.
 */
#include "Platform/OpenVpnAdapter/RouteNetlink.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace halvo {
namespace {

// NLMSG_OK with the length kept signed (NLMSG_NEXT may take it below zero)
// and compared without mixing signs.
bool messageFits(const nlmsghdr* header, int length) {
    // Example: 20 bytes left but nlmsg_len 36 fails the check, so a truncated message is never
    // read.
    return length >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
           header->nlmsg_len <= static_cast<unsigned>(length);
}

// A request being built: the netlink header, the family header, attributes.
class Request {
public:
    // The header's length stays zero until finish(); NLM_F_REQUEST is always set.
    Request(std::uint16_t type, std::uint16_t flags) {
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
        append(&header, sizeof header);
    }
    template <typename T>
    void body(const T& value) { append(&value, sizeof value); }
    void attribute(std::uint16_t type, const void* data, std::size_t size) {
        rtattr a{};
        a.rta_type = type;
        // RTA_LENGTH counts the 4-byte rtattr header plus the payload without padding: a u32 gives
        // 8 and a u8 gives 5, with append padding the buffer afterwards.
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        append(&a, sizeof a);
        append(data, size);
    }
    void attributeU32(std::uint16_t type, std::uint32_t value) { attribute(type, &value, sizeof value); }
    void attributeU8(std::uint16_t type, std::uint8_t value) { attribute(type, &value, sizeof value); }
    // A nested attribute: what is added until closeNest(start) goes inside.
    [[nodiscard]] std::size_t openNest(std::uint16_t type) {
        // An offset is kept rather than a pointer because later appends may reallocate bytes_;
        // nests must be closed innermost first.
        const std::size_t start = bytes_.size();
        rtattr a{};
        a.rta_type = type;
        append(&a, sizeof a);
        return start;
    }
    void closeNest(std::size_t start) {
        // The length covers the nest's own header and everything added since, padding included.
        reinterpret_cast<rtattr*>(bytes_.data() + start)->rta_len = static_cast<unsigned short>(bytes_.size() - start);
    }
    void address(std::uint16_t type, const IpPrefix& prefix) { attribute(type, prefix.bytes.data(), prefix.addressSize()); }
    std::vector<std::uint8_t>& finish() {
        // Must come last: the length counts every padded byte appended so far.
        reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
        return bytes_;
    }

private:
    void append(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        // Each piece is padded to NLMSG_ALIGN (4 bytes), so the next header or attribute starts
        // aligned; a 5-byte u8 attribute takes 8 bytes.
        bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0);
    }
    std::vector<std::uint8_t> bytes_;
};

PlatformError socketError(int code, const char* what) {
    return PlatformError{"HalvoRouteNetlink", code, std::string(what) + ": " + std::strerror(code)};
}

rtmsg routeHeader(const IpPrefix& destination) {
    rtmsg r{};
    // Only the family and destination length are set; the table, protocol, scope and type stay
    // zero for the caller to fill.
    r.rtm_family = destination.ipv6 ? AF_INET6 : AF_INET;
    r.rtm_dst_len = static_cast<unsigned char>(destination.length);
    return r;
}

}  // namespace

Result<RouteNetlinkSocket> RouteNetlinkSocket::open(std::chrono::milliseconds answerTimeout) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) return failure(socketError(errno, "netlink socket"));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // A zero nl_pid lets the kernel pick this socket's port id.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return failure(socketError(errno, "netlink bind"));
    // Errors echo only our header, not the whole request.
    const int one = 1;
    (void)::setsockopt(fd.get(), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    // The kernel always answers; the time limit only guards against a
    // broken one keeping the caller forever.
    timeval limit{};
    // Example: 2500 ms gives tv_sec 2 and tv_usec 500000; 0 ms means no limit for SO_RCVTIMEO.
    limit.tv_sec = static_cast<time_t>(answerTimeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((answerTimeout.count() % 1000) * 1000);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return failure(socketError(errno, "netlink timeout"));
    return RouteNetlinkSocket(std::move(fd));
}

int RouteNetlinkSocket::exchange(std::vector<std::uint8_t>& request, std::vector<std::uint8_t>* reply) {
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    // Pre-incremented, so the first request carries 1; the number is written into the caller's
    // buffer.
    const std::uint32_t sequence = ++sequence_;
    header->nlmsg_seq = sequence;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        // A zero nl_pid addresses the kernel; the send is retried when a signal interrupts it.
        sent = ::sendto(fd_.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return errno;
    // A short send is reported as EMSGSIZE rather than waiting for an answer that cannot come.
    if (static_cast<std::size_t>(sent) != request.size()) return EMSGSIZE;

    std::vector<std::uint8_t> buffer(32 * 1024);
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // SO_RCVTIMEO expiry shows up as EAGAIN and is reported as ETIMEDOUT.
            return errno == EAGAIN ? ETIMEDOUT : errno;
        }
        auto remaining = static_cast<int>(n);
        // Walks every message in one datagram; messageFits ends the walk at a truncated message,
        // and the outer loop then reads again.
        for (auto* m = reinterpret_cast<nlmsghdr*>(buffer.data()); messageFits(m, remaining); m = NLMSG_NEXT(m, remaining)) {
            if (m->nlmsg_seq != sequence) continue;  // a stale answer to an earlier request
            if (m->nlmsg_type == NLMSG_ERROR) {
                // The message must be long enough to hold the error code before it is read.
                if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
                // The kernel sends a negative errno, which is returned as a positive one.
                return -error->error;  // 0 is the ACK
            }
            // With a reply wanted, the first matching non-error message is copied and returned;
            // without one, such messages are skipped until the ACK.
            if (reply != nullptr) {
                const auto* start = reinterpret_cast<const std::uint8_t*>(m);
                reply->assign(start, start + m->nlmsg_len);
                return 0;
            }
        }
    }
}

int RouteNetlinkSocket::setLink(int interfaceIndex, std::optional<std::uint32_t> mtu, bool up) {
    Request r(RTM_NEWLINK, NLM_F_ACK);
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = interfaceIndex;
    // Only IFF_UP is in the change mask, so other link flags stay as they are; up=false clears it.
    info.ifi_flags = up ? IFF_UP : 0;
    info.ifi_change = IFF_UP;
    r.body(info);
    if (mtu) r.attributeU32(IFLA_MTU, *mtu);
    return exchange(r.finish(), nullptr);
}

int RouteNetlinkSocket::disableIPv6AddressGeneration(int interfaceIndex) {
    Request r(RTM_NEWLINK, NLM_F_ACK);
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = interfaceIndex;
    r.body(info);
    // The mode sits in IFLA_AF_SPEC, then AF_INET6, then IFLA_INET6_ADDR_GEN_MODE; NONE keeps the
    // kernel from generating addresses such as the link-local one.
    const std::size_t spec = r.openNest(IFLA_AF_SPEC);
    const std::size_t inet6 = r.openNest(AF_INET6);
    r.attributeU8(IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
    r.closeNest(inet6);
    r.closeNest(spec);
    return exchange(r.finish(), nullptr);
}

int RouteNetlinkSocket::addressRequest(std::uint16_t type, std::uint16_t flags, int interfaceIndex, const IpPrefix& address) {
    Request r(type, static_cast<std::uint16_t>(NLM_F_ACK | flags));
    ifaddrmsg a{};
    a.ifa_family = address.ipv6 ? AF_INET6 : AF_INET;
    a.ifa_prefixlen = static_cast<unsigned char>(address.length);
    a.ifa_index = static_cast<unsigned>(interfaceIndex);
    // No duplicate detection: the tunnel's far end is the only neighbour,
    // and a tentative address could not be used for seconds.
    if (address.ipv6) a.ifa_flags = IFA_F_NODAD;
    r.body(a);
    // IPv4 sends the same address as both IFA_LOCAL and IFA_ADDRESS; IPv6 sends only IFA_ADDRESS.
    if (!address.ipv6) r.address(IFA_LOCAL, address);
    r.address(IFA_ADDRESS, address);
    return exchange(r.finish(), nullptr);
}

int RouteNetlinkSocket::addAddress(int interfaceIndex, const IpPrefix& address) {
    // With REPLACE, adding an address that already exists updates it instead of failing with
    // EEXIST.
    return addressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, interfaceIndex, address);
}

int RouteNetlinkSocket::deleteAddress(int interfaceIndex, const IpPrefix& address) {
    return addressRequest(RTM_DELADDR, 0, interfaceIndex, address);
}

int RouteNetlinkSocket::routeRequest(std::uint16_t type, std::uint16_t flags, const NetlinkRoute& route) {
    Request r(type, static_cast<std::uint16_t>(NLM_F_ACK | flags));
    rtmsg m = routeHeader(route.destination);
    // The table is given here and again in RTA_TABLE.
    m.rtm_table = RT_TABLE_MAIN;
    // On delete too: only a route of ours can match.
    m.rtm_protocol = kHalvoRouteProtocol;
    m.rtm_type = route.unreachable ? RTN_UNREACHABLE : RTN_UNICAST;
    if (type == RTM_NEWROUTE) {
        m.rtm_scope = route.gateway || route.destination.ipv6 || route.unreachable ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    } else {
        m.rtm_scope = RT_SCOPE_NOWHERE;  // any scope
    }
    r.body(m);
    r.attributeU32(RTA_TABLE, RT_TABLE_MAIN);
    r.address(RTA_DST, route.destination);
    // Unreachable routes carry no output interface and no gateway.
    if (!route.unreachable) {
        r.attributeU32(RTA_OIF, static_cast<std::uint32_t>(route.interfaceIndex));
        if (route.gateway) r.address(RTA_GATEWAY, *route.gateway);
    }
    return exchange(r.finish(), nullptr);
}

int RouteNetlinkSocket::addRoute(const NetlinkRoute& route) {
    // EXCL makes an identical existing route fail with EEXIST; replaceRoute overwrites it instead.
    return routeRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route);
}

int RouteNetlinkSocket::replaceRoute(const NetlinkRoute& route) {
    return routeRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, route);
}

int RouteNetlinkSocket::deleteRoute(const NetlinkRoute& route) { return routeRequest(RTM_DELROUTE, 0, route); }

Result<RouteLookup, int> RouteNetlinkSocket::lookupRoute(const IpPrefix& address) {
    IpPrefix host = address;
    // Widened to a host prefix so the kernel reports the route it would use for this single
    // address.
    host.length = host.maximumLength();
    // No NLM_F_ACK: the answer is an RTM_NEWROUTE message, which exchange copies into reply.
    Request r(RTM_GETROUTE, 0);
    r.body(routeHeader(host));
    r.address(RTA_DST, host);
    std::vector<std::uint8_t> reply;
    if (const int error = exchange(r.finish(), &reply); error != 0) return failure(error);
    const auto* m = reinterpret_cast<const nlmsghdr*>(reply.data());
    // The type and length are checked before the rtmsg is read.
    if (m->nlmsg_type != RTM_NEWROUTE || m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return failure(EPROTO);
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(m));
    RouteLookup out;
    out.type = route->rtm_type;
    // RTA_OK stops at an attribute that would run past the payload.
    int length = static_cast<int>(RTM_PAYLOAD(m));
    for (const rtattr* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        const std::size_t size = RTA_PAYLOAD(a);
        if (a->rta_type == RTA_OIF && size >= sizeof(std::uint32_t)) {
            std::uint32_t index = 0;
            std::memcpy(&index, RTA_DATA(a), sizeof index);
            out.outputInterface = static_cast<int>(index);
        } else if (a->rta_type == RTA_GATEWAY && size == host.addressSize()) {
            IpPrefix gateway;
            gateway.ipv6 = host.ipv6;
            gateway.length = host.maximumLength();
            std::memcpy(gateway.bytes.data(), RTA_DATA(a), size);
            out.gateway = gateway;
        }
    }
    return out;
}

}  // namespace halvo
