// halvo-openvpn-up: the openvpn daemon's up command for a HalvoVPN session.
//
//   halvo-openvpn-up <socket> <device> <mtu> <link-mtu> <local> <remote> <init|restart>
//
// The daemon runs it once the tunnel device is open, with the session's
// settings in its environment. It hands the arguments and the tunnel's
// variables to the adapter over the session's private socket and waits for
// the answer: exit status 0 when the settings were applied, 1 otherwise
// (the daemon then gives up the connection). It changes nothing itself.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "Platform/OpenVpnAdapter/UpHelperProtocol.h"

extern char** environ;

namespace {

// Long enough for the delegate's own 30 s limit; the adapter normally
// answers (or closes) well before.
constexpr int kAnswerTimeoutSeconds = 90;

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string_view path = argv[1];
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.front() != '/' || path.size() >= sizeof address.sun_path) return 2;
    std::memcpy(address.sun_path, path.data(), path.size());

    halvo::UpHelperRequest request;
    for (int i = 2; i < argc; ++i) request.arguments.emplace_back(argv[i]);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry = *e;
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = entry.substr(0, equals);
        if (halvo::isForwardedUpVariable(name)) {
            request.environment.emplace(std::string(name), std::string(entry.substr(equals + 1)));
        }
    }
    const std::string message = halvo::encodeUpHelperRequest(request);
    if (message.size() > halvo::kMaximumUpHelperRequest) return 1;

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    timeval timeout{kAnswerTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 1;
    if (!writeAll(fd, message)) return 1;
    ::shutdown(fd, SHUT_WR);

    std::string reply;
    char buffer[64];
    while (reply.size() < 64) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply == halvo::kUpHelperAccepted ? 0 : 1;
}
