/*
 * Probes the local tunnel service over its Unix stream socket and turns the outcome into a
 * TunnelServiceAdmission. connectToTunnelService maps each connect failure to a refusal reason.
 * When it connects, checkTunnelServiceAdmission hands the socket to an AdmissionProbe, which
 * answers once on whichever comes first: the first framed message, the peer's close or a timer.
 * Every answer reaches the completion from the loop, never inside the call.
 */
#include "Platform/NetworkExtension/TunnelServiceAdmission.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "Platform/NetworkExtension/ExtensionChannel.h"
#include "Platform/NetworkExtension/ExtensionMessages.h"
#include "Platform/NetworkExtension/PeerAdmission.h"

namespace halvo {
namespace {

// Refusals never carry busy; that flag comes only from a greeting.
TunnelServiceAdmission refused(std::string reason, std::string message) {
    return TunnelServiceAdmission{false, std::move(reason), std::move(message), false};
}

TunnelServiceAdmission notRunning(const std::filesystem::path& socketPath) {
    return refused("not_running", "The HalvoVPN tunnel service is not installed or not running (nothing answers at " +
                                      socketPath.string() + "): allow HalvoVPN to install it, or install it by hand.");
}

// One probe: owns its channel and time-out until it has answered once.
class AdmissionProbe : public std::enable_shared_from_this<AdmissionProbe> {
public:
    AdmissionProbe(MainLoop& loop, std::function<void(TunnelServiceAdmission)> completion)
        : loop_(loop), completion_(std::move(completion)) {}

    void start(UniqueFd socket, std::chrono::milliseconds timeout) {
        std::weak_ptr<AdmissionProbe> weak = weak_from_this();
        // The probe keeps itself alive through its channel's handlers and
        // its timer until it answers.
        auto self = shared_from_this();
        channel_ = ExtensionChannel::open(
            loop_, std::move(socket),
            [self](std::span<const std::uint8_t> body) {
                auto message = decodeExtensionToApp(body);
                // A frame that does not decode, or that decodes to another message type, counts as
                // no answer rather than as a refusal of this user.
                const auto* greeting = message ? std::get_if<ServiceGreeting>(&*message) : nullptr;
                if (!greeting) {
                    self->answer(refused("no_answer", "The HalvoVPN tunnel service answered with something else than "
                                                      "its greeting."));
                    return;
                }
                // The greeting's own fields, busy included, pass through unchanged, so an admitted
                // answer can still report that another tunnel is running.
                self->answer(TunnelServiceAdmission{greeting->admitted, greeting->reason, greeting->message,
                                                    greeting->busy});
            },
            [self](std::optional<PlatformError>) {
                // The close error is ignored: a clean close and a failed one both mean the
                // greeting never came.
                self->answer(refused("no_answer", "The HalvoVPN tunnel service closed the connection without a "
                                                  "greeting."));
            });
        // The timer holds the probe too; if the greeting arrives first, answer cancels it.
        timer_ = loop_.postAfter(timeout, [self] {
            self->answer(refused("no_answer", "The HalvoVPN tunnel service did not answer in time (it may be "
                                              "restarting): try again in a moment; journalctl -u "
                                              "halvovpn-tunnel.service tells an administrator why."));
        });
    }

private:
    void answer(TunnelServiceAdmission admission) {
        // Only the first of greeting, close and time-out answers. The completion is moved out
        // before anything else, so a later call from the timer or a channel handler returns at
        // this check.
        if (!completion_) return;
        auto completion = std::move(completion_);
        completion_ = nullptr;
        if (timer_) timer_->cancel();
        timer_.reset();
        // Dropping the channel drops the handlers that hold this probe.
        if (channel_) channel_->close();
        auto channel = std::move(channel_);
        // The channel is released on a later loop turn rather than here, because answer may be
        // running inside one of that channel's own handlers.
        loop_.post([channel] {});
        completion(std::move(admission));
    }

    MainLoop& loop_;
    std::function<void(TunnelServiceAdmission)> completion_;
    std::shared_ptr<ExtensionChannel> channel_;
    std::optional<WorkItem> timer_;
};

}  // namespace

Expected<UniqueFd, TunnelServiceAdmission> connectToTunnelService(const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    // sun_path also needs room for the terminating NUL. With a 108-byte sun_path, a 107-character
    // path fits and a 108-character one is refused. An empty path is refused too.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return Unexpected(refused("not_running", "The tunnel service's socket path " + path + " is not usable."));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return Unexpected(refused("no_answer", std::string("No socket: ") + std::strerror(errno)));
    int rc;
    // A connect cut short by a signal is retried, so EINTR never reaches the error mapping below.
    do {
        rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // errno is saved at once, because building the strings below may change it.
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            // Only an older installation's socket is closed to non-members.
            return Unexpected(refused("not_in_group",
                                      std::string("This user may not open the HalvoVPN tunnel service's socket (an "
                                                  "older installation admits only the group ") +
                                          std::string(tunnelservice::kGroup) +
                                          " of this login session): allow the VPN again to update the service."));
        }
        // A missing socket file, or a missing directory on its path, means nothing is installed
        // there.
        if (error == ENOENT || error == ENOTDIR) return Unexpected(notRunning(socketPath));
        if (error == ECONNREFUSED) {
            // The socket is there, so the service is installed; systemd is
            // not listening on it now (being restarted, or given up after
            // too many failures).
            return Unexpected(refused("no_answer", "The HalvoVPN tunnel service is installed but not listening at " +
                                                       path +
                                                       " now: try again in a moment; journalctl -u "
                                                       "halvovpn-tunnel.service tells an administrator why."));
        }
        // Every other errno becomes no_answer with the system's own text.
        return Unexpected(refused("no_answer", "The HalvoVPN tunnel service cannot be reached at " + path + ": " +
                                                   std::strerror(error) + "."));
    }
    return socket;
}

void checkTunnelServiceAdmission(MainLoop& loop, const std::filesystem::path& socketPath,
                                 std::function<void(TunnelServiceAdmission)> completion,
                                 std::chrono::milliseconds timeout) {
    auto socket = connectToTunnelService(socketPath);
    // A failed connect still answers from the loop, so the completion never runs inside this call.
    if (!socket) {
        loop.post([completion = std::move(completion), answer = socket.error()]() mutable { completion(answer); });
        return;
    }
    // probe is the only owner until start gives the channel and the timer their references; after
    // the return, those alone keep it alive.
    auto probe = std::make_shared<AdmissionProbe>(loop, std::move(completion));
    probe->start(std::move(*socket), timeout);
}

}  // namespace halvo
