/*
 * Opens the probes' ICMP socket, trying the datagram kind before the raw one, and reports a
 * refusal through a notice that writes only once.
 */
#include "App/AtlasExplorer/IcmpSocket.h"

#include <cstdio>
#include <string>

namespace halvo::icmp {

RefusalNotice& RefusalNotice::process() {
    static RefusalNotice notice([](std::string_view line) {
        const std::string text = std::string(line) + "\n";
        std::fputs(text.c_str(), stderr);
    });
    return notice;
}

void RefusalNotice::refused() {
    // exchange lets only the first caller, on any thread, write the notice.
    if (given_.exchange(true)) return;
    if (writer_) writer_(kMessage);
}

std::optional<Socket> openSocket(SocketApi& api, RefusalNotice& notice) {
    OpenedSocket datagram = api.openIcmpDatagram();
    if (datagram) return Socket{std::move(datagram.fd), Socket::Kind::datagram};
    OpenedSocket raw = api.openIcmpRaw();
    if (raw) return Socket{std::move(raw.fd), Socket::Kind::raw};
    // Told only when the datagram socket was refused and the raw one could not be opened either.
    if (datagram.refused) notice.refused();
    return std::nullopt;
}

std::optional<Socket> openSocket(SocketApi& api) { return openSocket(api, RefusalNotice::process()); }

}  // namespace halvo::icmp
