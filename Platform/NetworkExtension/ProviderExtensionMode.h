#pragma once

// Running a process as a packet-tunnel extension: the entry of the
// extension's main().
//
//   int main() {
//       DiagnosticLog::configureShared(DiagnosticProcess::packetTunnel);
//       return runProviderExtensionMode([](std::shared_ptr<PacketTunnelProviderHost> host) {
//           return makeMyProvider(std::move(host));
//       });
//   }
//
// The application's tunnel service starts the extension with its end of the
// control socket as the descriptor named by HALVO_TUNNEL_CONTROL_FD
// (ExtensionProcess.h). The extension makes one provider over an
// ExtensionProviderHost on that socket and parks the main thread in the
// main loop; when the application's end closes, the provider is stopped
// and the function returns the process's exit status. The provider is kept
// (never released) until the process ends. Call it once per process.

#include <functional>
#include <memory>

#include "Platform/NetworkExtension/ExtensionProviderHost.h"
#include "Platform/NetworkExtension/PacketTunnelProviderBase.h"
#include "Platform/NetworkExtension/PacketTunnelProviderHost.h"

namespace halvo {

using ProviderFactory =
    std::function<std::shared_ptr<PacketTunnelProviderBase>(std::shared_ptr<PacketTunnelProviderHost> host)>;

// Exit statuses besides 0 (the application closed the channel).
inline constexpr int kExtensionExitUsage = 64;     // not started by the tunnel service
inline constexpr int kExtensionExitSoftware = 70;  // the provider could not be made

// `hostOptions` give the host its packet flow and the way it applies
// network settings (its loop is always the main loop).
[[nodiscard]] int runProviderExtensionMode(const ProviderFactory& makeProvider,
                                           ExtensionProviderHost::Options hostOptions = {});

}  // namespace halvo
