// HalvoVpnSystemTunnel: the packet-tunnel extension. The application's
// tunnel service starts it with the control socket; it runs one
// PacketTunnelProvider there until the application's end closes.

#include <memory>
#include <utility>

#include "Platform/NetworkExtension/ProviderExtensionMode.h"
#include "Tunnel/PacketTunnelProvider.h"
#include "Tunnel/TunnelAdapterFactory.h"
#include "VpnCore/Diagnostics/DiagnosticLog.h"

int main() {
    // Before anything records: this process writes as the tunnel.
    halvo::DiagnosticLog::configureShared(halvo::DiagnosticProcess::packetTunnel);
    return halvo::runProviderExtensionMode([](std::shared_ptr<halvo::PacketTunnelProviderHost> host) {
        halvo::PacketTunnelProvider::Options options;
        options.makeAdapter = halvo::tunnelAdapterFactory();
        return halvo::PacketTunnelProvider::create(std::move(host), std::move(options));
    });
}
