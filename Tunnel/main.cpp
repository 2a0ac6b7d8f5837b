// HalvoVpnSystemTunnel: the packet-tunnel extension. The application's
// tunnel service starts it with the control socket; it runs one
// PacketTunnelProvider there until the application's end closes.

#include <memory>
#include <utility>

#include "Platform/NetworkExtension/ProviderExtensionMode.h"
#include "Tunnel/PacketTunnelProvider.h"
#include "Tunnel/TunnelAdapterSetup.h"
#include "VpnCore/Diagnostics/DiagnosticLog.h"

int main() {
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
        std::move(host));
}
