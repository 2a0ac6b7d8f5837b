// HalvoVpnSystemTunnel: the packet-tunnel extension. It runs one
// PacketTunnelProvider, either as the machine's tunnel service (a root
// systemd service, socket-activated, serving the applications that connect)
// or over the control socket of an application that launched it.

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "Platform/Foundation/ProjectVersion.h"
#include "Platform/NetworkExtension/ProviderExtensionMode.h"
#include "Tunnel/PacketTunnelProvider.h"
#include "Tunnel/TunnelAdapterSetup.h"
#include "VpnCore/Diagnostics/DiagnosticLog.h"

namespace {

constexpr const char* kUsage =
    "usage: HalvoVpnSystemTunnel\n"
    "       HalvoVpnSystemTunnel --help | --version\n"
    "HalvoVPN's tunnel: runs the OpenVPN session of the application that connects to\n"
    "it. It is started by systemd as the tunnel service (halvovpn-tunnel.socket), or\n"
    "by an application over the control socket it is handed; it takes no options.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
            std::printf("HalvoVpnSystemTunnel (HalvoVPN) %s\n", halvo::projectVersion());
            return 0;
        }
        std::fprintf(stderr, "HalvoVpnSystemTunnel: unknown argument \"%s\"\n%s", argv[1], kUsage);
        return 2;
    }
    // Before any thread starts: termination signals are read by the loop.
    halvo::blockTerminationSignals();
    // Before anything records: this process writes as the tunnel.
    halvo::DiagnosticLog::configureShared(halvo::DiagnosticProcess::packetTunnel);
    auto adapter = halvo::tunnelAdapterSetup();
    halvo::ExtensionProviderHost::Options host;
    host.flow = adapter.packetFlow;
    host.applySettings = adapter.applySettings;
    return halvo::runProviderExtensionMode(
        [&adapter](std::shared_ptr<halvo::PacketTunnelProviderHost> host) {
            halvo::PacketTunnelProvider::Options options;
            options.makeAdapter = adapter.makeAdapter;
            return halvo::PacketTunnelProvider::create(std::move(host), std::move(options));
        },
        std::move(host), halvo::ProviderServiceOptions{adapter.recoverLeftovers});
}
