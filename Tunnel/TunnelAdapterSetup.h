#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Platform/NetworkExtension/PacketFlow.h"
#include "Platform/NetworkExtension/ProviderError.h"
#include "Platform/NetworkExtension/TunnelNetworkSettings.h"
#include "Platform/OpenVpnAdapter/OpenVpnAdapter.h"

namespace halvo {

// The OpenVPN client adapter the extension program runs its sessions with,
// and the packet flow its host hands the provider when the adapter brings
// its own. Chosen when the program is linked, never at run time: the
// shipped program links ShippedTunnelAdapterSetup.cpp, test builds link
// their own definition (a scripted adapter).
struct TunnelAdapterSetup {
    OpenVpnAdapterFactory makeAdapter;
    // None: the host's own flow.
    std::shared_ptr<PacketFlow> packetFlow;
    // Applies the settings a session asks for to the system (addresses,
    // routes, DNS); none: requests are answered as applied at once.
    std::function<void(const std::optional<PacketTunnelNetworkSettings>&, NetworkSettingsCompletion)>
        applySettings;
    // Undoes what an earlier run of the extension left on the machine when
    // it ended without its teardown (a crash, SIGKILL); none: nothing to do.
    std::function<std::optional<PlatformError>()> recoverLeftovers;
};

[[nodiscard]] TunnelAdapterSetup tunnelAdapterSetup();

}  // namespace halvo
