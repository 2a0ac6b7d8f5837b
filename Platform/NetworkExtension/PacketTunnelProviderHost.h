#pragma once

#include <memory>
#include <optional>

#include "Platform/Foundation/PlatformError.h"
#include "Platform/NetworkExtension/PacketFlow.h"
#include "Platform/NetworkExtension/ProviderError.h"
#include "Platform/NetworkExtension/TunnelNetworkSettings.h"

namespace halvo {

// The system's side of a packet-tunnel provider: what the provider base
// class asks of the platform. Implemented by the host that runs the
// provider (the extension process's link to the application's tunnel
// service) and by test fakes.
//
// A host also drives the provider: it calls the provider's start, stop and
// message entry points (PacketTunnelProviderBase) when the system asks.
// A host keeps a provider only weakly: the provider holds its host.
class PacketTunnelProviderHost {
public:
    virtual ~PacketTunnelProviderHost() = default;

    // The tunnel's packet flow: the same object for the host's lifetime.
    [[nodiscard]] virtual std::shared_ptr<PacketFlow> packetFlow() = 0;

    // Applies the tunnel's network settings, or with none tears them down.
    // Called from any thread; returns at once. The host calls `completion`
    // exactly once, on any thread: no error = applied.
    virtual void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                          NetworkSettingsCompletion completion) = 0;

    // The provider ends the tunnel on its own (main thread). As the system
    // does, the host then stops the provider: it calls the provider's
    // stopTunnel with ProviderStopReason::providerFailed when an error is
    // given (ProviderStopReason::none otherwise), and reports the end of
    // the tunnel with this error to the application.
    virtual void cancelTunnelWithError(std::optional<ProviderError> error) = 0;

    // The tunnel is re-establishing (true) or back up (false). Main thread;
    // called only when the value changes.
    virtual void setReasserting(bool reasserting) = 0;
};

}  // namespace halvo
