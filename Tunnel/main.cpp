// HalvoVpnSystemTunnel: the packet-tunnel extension. It runs one
// PacketTunnelProvider, either as the machine's tunnel service (a root
// systemd service, socket-activated, serving the applications that connect)
// or over the control socket of an application that launched it.

#include <memory>
#include <utility>

#include "Platform/NetworkExtension/ProviderExtensionMode.h"
#include "Tunnel/PacketTunnelProvider.h"
#include "Tunnel/TunnelAdapterSetup.h"
#include "VpnCore/Diagnostics/DiagnosticLog.h"

int main() {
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
