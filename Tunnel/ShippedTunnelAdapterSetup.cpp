#include "Platform/OpenVpnAdapter/DaemonOpenVpnAdapter.h"
#include "Tunnel/TunnelAdapterSetup.h"

namespace halvo {

namespace {

// Nothing applies a session's addresses, routes and DNS to the daemon's
// device yet. Answering "applied" would let the session report itself
// connected while traffic still leaves outside the tunnel, so every request
// to bring settings up fails; the session then fails its start instead of
// claiming protection it does not give. Tearing settings down always
// succeeds.
void refuseUnappliedSettings(const std::optional<PacketTunnelNetworkSettings>& settings,
                             NetworkSettingsCompletion completion) {
    if (!settings) {
        completion(std::nullopt);
        return;
    }
    completion(PlatformError{"HalvoVpnSystemTunnel", 1,
                             "Network settings cannot be applied to the tunnel device on this system."});
}

}  // namespace

// The openvpn daemon runs the sessions; its device mirror is the provider's
// flow, so the atlas tap sees the device's packets.
TunnelAdapterSetup tunnelAdapterSetup() {
    auto daemon = makeDaemonOpenVpnAdapterSetup({});
    return TunnelAdapterSetup{std::move(daemon.makeAdapter), std::move(daemon.packetFlow), refuseUnappliedSettings};
}

}  // namespace halvo
