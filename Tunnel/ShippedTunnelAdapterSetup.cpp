#include <memory>

#include "Platform/NetworkExtension/TunDevicePacketFlow.h"
#include "Platform/OpenVpnAdapter/CoreOpenVpnAdapter.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsApplier.h"
#include "Tunnel/TunnelAdapterSetup.h"

namespace halvo {

// The OpenVPN 3 core runs the sessions over the packet flow of a TUN device
// the extension owns. The device is made when a session's settings are
// first applied and goes with their teardown, so nothing of a session is
// left on the machine after it; the applier brings MTU, addresses, routes
// and DNS up on it.
TunnelAdapterSetup tunnelAdapterSetup() {
    auto device = std::make_shared<TunDevicePacketFlow>();
    auto applier = std::make_shared<TunnelSettingsApplier>([device] { return device->device(); });
    auto applySettings = [device, applier](const std::optional<PacketTunnelNetworkSettings>& settings,
                                           NetworkSettingsCompletion completion) {
        if (settings) {
            // A device made for this request goes again when the request
            // fails; one a session already runs on keeps what it carried.
            const bool fresh = !device->device();
            if (auto error = device->open()) {
                completion(std::move(error));
                return;
            }
            applier->applySettings(settings, [device, fresh, completion = std::move(completion)](
                                                 std::optional<PlatformError> error) {
                if (error && fresh) device->close();
                completion(std::move(error));
            });
            return;
        }
        applier->applySettings(std::nullopt, [device, completion = std::move(completion)](std::optional<PlatformError> error) {
            device->close();
            completion(std::move(error));
        });
    };
    auto recoverLeftovers = [applier]() -> std::optional<PlatformError> { return applier->recoverLeftovers(); };
    return TunnelAdapterSetup{[] { return makeCoreOpenVpnAdapter(); }, device, std::move(applySettings),
                              std::move(recoverLeftovers)};
}

}  // namespace halvo
