#include "Platform/NetworkExtension/ProviderExtensionMode.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/NetworkExtension/ExtensionProcess.h"
#include "Platform/NetworkExtension/ExtensionProviderHost.h"
#include "Platform/NetworkExtension/ProviderServiceListener.h"
#include "Platform/NetworkExtension/ServiceJournal.h"
#include "Platform/NetworkExtension/ProviderStopReason.h"
#include "Platform/Runtime/MainLoop.h"

namespace halvo {

// Outside the anonymous namespace, so the store is kept and the provider
// stays reachable (it is meant to live until the process ends).
std::shared_ptr<PacketTunnelProviderBase>* extensionProviderForTheProcess = nullptr;

namespace {

// The inherited control socket: a number naming an open stream socket.
std::optional<UniqueFd> takeControlSocket() {
    const char* text = std::getenv(kExtensionControlFdVariable);
    if (!text) return std::nullopt;
    const std::string_view value(text);
    int fd = -1;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), fd);
    if (error != std::errc{} || end != value.data() + value.size() || fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return std::nullopt;
    // Nothing the extension starts later may inherit it.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::unsetenv(kExtensionControlFdVariable);
    return UniqueFd(fd);
}

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The listening socket systemd passed, when it passed exactly one stream
// socket; sd_listen_fds also clears the variables so no child sees them.
std::optional<UniqueFd> takeListeningSocket() {
    const int count = sd_listen_fds(1);
    if (count <= 0) return std::nullopt;
    if (count != 1 || sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
        // Not ours to keep open.
        for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) ::close(fd);
        return UniqueFd();
    }
    return UniqueFd(SD_LISTEN_FDS_START);
}

int runService(UniqueFd listening, const ProviderFactory& makeProvider, ExtensionProviderHost::Options hostOptions,
               const ProviderServiceOptions& serviceOptions) {
    MainLoop& loop = MainLoop::main();
    recoverLeftoversAndTell(serviceOptions);
    hostOptions.loop = &loop;
    auto host = ExtensionProviderHost::make(std::move(hostOptions));
    auto provider = makeProvider ? makeProvider(host) : nullptr;
    if (!provider) {
        std::fputs("HalvoVpnSystemTunnel could not make its provider.\n", stderr);
        return kExtensionExitSoftware;
    }
    host->run(provider, nullptr);

    ProviderServiceListener::Options listenerOptions;
    listenerOptions.loop = &loop;
    if (const char* group = std::getenv(kTunnelServiceGroupVariable); group && *group) listenerOptions.groupName = group;
    auto listener = ProviderServiceListener::make(std::move(listening), host, listenerOptions);

    const sigset_t signals = terminationSignals();
    UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!listener || !signalFd) {
        std::fputs("HalvoVpnSystemTunnel could not set up its service socket.\n", stderr);
        return kExtensionExitService;
    }
    bool stopping = false;
    std::weak_ptr<PacketTunnelProviderBase> weakProvider = provider;
    FdWatch signalWatch = loop.watchFd(signalFd.get(), kFdReadable, [&](std::uint32_t) {
        signalfd_siginfo info{};
        while (::read(signalFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {}
        if (stopping) return;
        stopping = true;
        listener.reset();  // no new connections while the tunnel goes
        auto target = weakProvider.lock();
        if (!target) return loop.stop();
        // The provider ends its session (its own stop time-out bounds this)
        // and so restores what the tunnel changed on the machine.
        target->stopTunnel(ProviderStopReason::none, [&loop] { loop.post([&loop] { loop.stop(); }); });
    });
    (void)sd_notify(0, "READY=1\nSTATUS=Serving HalvoVPN tunnels");
    loop.run();
    (void)sd_notify(0, "STOPPING=1");
    signalWatch.cancel();
    extensionProviderForTheProcess = new std::shared_ptr<PacketTunnelProviderBase>(std::move(provider));
    return 0;
}

}  // namespace

void recoverLeftoversAndTell(const ProviderServiceOptions& serviceOptions) {
    if (!serviceOptions.recoverLeftovers) return;
    if (auto error = serviceOptions.recoverLeftovers())
        journalLine("could not undo everything a previous run left on this machine: " + journalErrorText(*error));
}

void blockTerminationSignals() {
    const sigset_t signals = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int runProviderExtensionMode(const ProviderFactory& makeProvider, ExtensionProviderHost::Options hostOptions,
                             ProviderServiceOptions serviceOptions) {
    if (auto listening = takeListeningSocket()) {
        if (!*listening) {
            std::fputs("HalvoVpnSystemTunnel expects exactly one listening Unix stream socket.\n", stderr);
            return kExtensionExitUsage;
        }
        return runService(std::move(*listening), makeProvider, std::move(hostOptions), serviceOptions);
    }
    auto socket = takeControlSocket();
    if (!socket) {
        std::fputs("HalvoVpnSystemTunnel runs only as the HalvoVPN tunnel service (socket-activated by systemd) "
                   "or when HalvoVPN starts it.\n", stderr);
        return kExtensionExitUsage;
    }
    MainLoop& loop = MainLoop::main();
    hostOptions.loop = &loop;
    auto host = ExtensionProviderHost::make(std::move(*socket), std::move(hostOptions));
    auto provider = makeProvider ? makeProvider(host) : nullptr;
    if (!provider) {
        std::fputs("HalvoVpnSystemTunnel could not make its provider.\n", stderr);
        return kExtensionExitSoftware;
    }
    host->run(provider, [&loop] { loop.stop(); });
    loop.run();
    // The provider lives as long as the process, as the system's does. Its
    // adapter may still hold it for a moment on its own thread; letting
    // that thread drop the last reference would destroy the adapter on
    // the adapter's own thread.
    extensionProviderForTheProcess = new std::shared_ptr<PacketTunnelProviderBase>(std::move(provider));
    return 0;
}

}  // namespace halvo
