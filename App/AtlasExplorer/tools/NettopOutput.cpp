/*
 * Turns one TCP connection into the helper's output line and checks the helper's command line.
 * formatLine labels the protocol and joins two endpoint strings with "<->", then appends bytes
 * received and sent. parseArguments accepts only -n, "-L 1" and "-J bytes_in,bytes_out", in any
 * order.
 */
#include "App/AtlasExplorer/tools/NettopOutput.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

namespace halvo::nettop {

namespace {

// IPv4 becomes "a.b.c.d:port". IPv6 puts the port after a dot, and a link-local address gains "%"
// plus its interface name when the index is non-zero and resolves.
std::string endpoint(const TcpConnection& connection, const std::array<std::uint8_t, 16>& address,
                     std::uint16_t port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (connection.family == AF_INET) {
        ::inet_ntop(AF_INET, address.data(), text, sizeof text);
        return std::string(text) + ":" + std::to_string(port);
    }
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    std::string out(text);
    // Matches fe80::/10: the first byte is 0xFE and the top two bits of the second byte are 10.
    const bool linkLocal = address[0] == 0xFE && (address[1] & 0xC0) == 0x80;
    char name[IF_NAMESIZE] = {};
    if (linkLocal && connection.interfaceIndex != 0 && ::if_indextoname(connection.interfaceIndex, name))
        out += std::string("%") + name;
    return out + "." + std::to_string(port);
}

}  // namespace

// An empty list and repeated flags are accepted; each accepted call returns the default Options.
std::optional<Options> parseArguments(const std::vector<std::string_view>& arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto argument = arguments[i];
        if (argument == "-n") continue;  // addresses are always numeric
        // A trailing -L or -J with no value fails the size check and reaches the final nullopt.
        if (argument == "-L" && i + 1 < arguments.size()) {
            if (arguments[++i] != "1") return std::nullopt;  // one sample is all the helper takes
            continue;
        }
        if (argument == "-J" && i + 1 < arguments.size()) {
            if (arguments[++i] != "bytes_in,bytes_out") return std::nullopt;
            continue;
        }
        return std::nullopt;
    }
    return options;
}

std::string formatLine(const TcpConnection& connection) {
    // Any family other than AF_INET6 is labelled tcp4.
    const std::string_view protocol = connection.family == AF_INET6 ? "tcp6 " : "tcp4 ";
    return std::string(protocol) + endpoint(connection, connection.local, connection.localPort) + "<->" +
           endpoint(connection, connection.remote, connection.remotePort) + "," +
           std::to_string(connection.bytesReceived) + "," + std::to_string(connection.bytesSent);
}

}  // namespace halvo::nettop
