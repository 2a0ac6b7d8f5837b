/*
 * Binds the transport socket to the device its outside route leaves through, found with route
 * lookups over a netlink socket opened for each call. The remote's own route is tried first, then
 * knownOutside's. A route counts only when it is unicast, has an output interface and that
 * interface is not a TUN device; a local remote needs no binding.
 */
#include "Platform/OpenVpnAdapter/CoreSocketProtect.h"

#include <net/if_arp.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/OpenVpnAdapter/RouteNetlink.h"

namespace halvo {
namespace {

// A TUN device (no link-layer header) is some tunnel's, never the path out.
bool isTunnelDevice(int index) {
    // A throwaway datagram socket, used only as a handle for the interface ioctls; if it or either
    // ioctl fails, the device is not treated as a tunnel.
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    ifreq request{};
    request.ifr_ifindex = index;
    // Fills ifr_name from the index, which SIOCGIFHWADDR needs to find the device.
    if (::ioctl(probe.get(), SIOCGIFNAME, &request) != 0) return false;
    if (::ioctl(probe.get(), SIOCGIFHWADDR, &request) != 0) return false;
    return request.ifr_hwaddr.sa_family == ARPHRD_NONE;
}

enum class Path { outside, local, none };

Path outsidePath(RouteNetlinkSocket& netlink, const std::string& address, int& index) {
    auto prefix = IpPrefix::parse(address, 0);
    if (!prefix) return Path::none;
    auto found = netlink.lookupRoute(*prefix);
    if (!found) return Path::none;
    if (found->type == RTN_LOCAL) return Path::local;
    if (found->type != RTN_UNICAST || found->outputInterface <= 0 || isTunnelDevice(found->outputInterface)) return Path::none;
    index = found->outputInterface;
    return Path::outside;
}

}  // namespace

bool protectTransportSocket(int socket, const std::string& remote, const std::string& knownOutside) {
    auto netlink = RouteNetlinkSocket::open();
    if (!netlink) return false;
    int index = 0;
    Path path = outsidePath(*netlink, remote, index);
    if (path == Path::local) return true;
    // The fallback applies only when the remote's route was unusable, for example one leaving
    // through a tunnel device.
    if (path == Path::none && !knownOutside.empty()) path = outsidePath(*netlink, knownOutside, index);
    if (path != Path::outside) return false;
    return ::setsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0;
}

}  // namespace halvo
