#include "Platform/OpenVpnAdapter/DaemonOpenVpnAdapter.h"
#include "Tunnel/TunnelAdapterSetup.h"

namespace halvo {

// The openvpn daemon runs the sessions; its device mirror is the provider's
// flow, so the atlas tap sees the device's packets.
TunnelAdapterSetup tunnelAdapterSetup() {
    auto daemon = makeDaemonOpenVpnAdapterSetup({});
    return TunnelAdapterSetup{std::move(daemon.makeAdapter), std::move(daemon.packetFlow)};
}

}  // namespace halvo
