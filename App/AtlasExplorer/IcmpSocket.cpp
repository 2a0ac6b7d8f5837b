#include "App/AtlasExplorer/IcmpSocket.h"

namespace halvo::icmp {

std::optional<Socket> openSocket(SocketApi& api) {
    if (UniqueFd fd = api.openIcmpDatagram()) return Socket{std::move(fd), Socket::Kind::datagram};
    if (UniqueFd fd = api.openIcmpRaw()) return Socket{std::move(fd), Socket::Kind::raw};
    return std::nullopt;
}

}  // namespace halvo::icmp
