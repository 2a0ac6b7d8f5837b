#include "Platform/NetworkExtension/ProviderExtensionMode.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/NetworkExtension/ExtensionProcess.h"
#include "Platform/NetworkExtension/ExtensionProviderHost.h"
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

}  // namespace

int runProviderExtensionMode(const ProviderFactory& makeProvider, ExtensionProviderHost::Options hostOptions) {
    auto socket = takeControlSocket();
    if (!socket) {
        std::fputs("HalvoVpnSystemTunnel runs only when HalvoVPN starts it.\n", stderr);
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
