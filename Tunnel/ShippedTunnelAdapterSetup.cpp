#include <memory>

#include "Platform/OpenVpnAdapter/DaemonOpenVpnAdapter.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsApplier.h"
#include "Tunnel/TunnelAdapterSetup.h"

namespace halvo {

// The openvpn daemon runs the sessions; its device mirror is the provider's
// flow, so the atlas tap sees the device's packets. The daemon applies
// nothing to its device itself: the settings a session asks for (MTU,
// addresses, routes, DNS) are brought up on the mirror's current device by
// the applier, and taken down again when the session ends.
TunnelAdapterSetup tunnelAdapterSetup() {
    auto daemon = makeDaemonOpenVpnAdapterSetup({});
    std::shared_ptr<TunnelDeviceMirror> mirror = daemon.packetFlow;
    auto applier = std::make_shared<TunnelSettingsApplier>([mirror] { return mirror->device(); });
    auto applySettings = [applier](const std::optional<PacketTunnelNetworkSettings>& settings,
                                   NetworkSettingsCompletion completion) {
        applier->applySettings(settings, std::move(completion));
    };
    return TunnelAdapterSetup{std::move(daemon.makeAdapter), std::move(daemon.packetFlow), std::move(applySettings)};
}

}  // namespace halvo
