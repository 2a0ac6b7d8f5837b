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
// Two ways in, one provider per process, kept (never released) until the
// process ends; the main thread is parked in the main loop:
//  - As the machine's tunnel service: systemd (or systemd-socket-activate)
//    passes a listening Unix socket by socket activation (sd_listen_fds).
//    What a crashed run left on the machine is put right first
//    (`recoverLeftovers`), then readiness is reported (sd_notify) and every
//    application that connects is judged and served by an
//    ExtensionProviderHost (ProviderServiceListener). SIGTERM or SIGINT
//    stops the tunnel and ends the process with status 0.
//  - Launched by an application with its end of the control socket as the
//    descriptor named by HALVO_TUNNEL_CONTROL_FD (ExtensionProcess.h):
//    when the application's end closes, the provider is stopped and the
//    function returns.
// Call blockTerminationSignals() first thing in main(), before any thread
// starts, so the signals reach the loop and no other thread. Call
// runProviderExtensionMode once per process.

#include <functional>
#include <memory>
#include <optional>

#include "Platform/NetworkExtension/ExtensionProviderHost.h"
#include "Platform/NetworkExtension/PacketTunnelProviderBase.h"
#include "Platform/NetworkExtension/PacketTunnelProviderHost.h"

namespace halvo {

using ProviderFactory =
    std::function<std::shared_ptr<PacketTunnelProviderBase>(std::shared_ptr<PacketTunnelProviderHost> host)>;

// Exit statuses besides 0 (the application closed the channel).
inline constexpr int kExtensionExitUsage = 64;     // not started by the tunnel service
inline constexpr int kExtensionExitSoftware = 70;  // the provider could not be made

inline constexpr int kExtensionExitService = 71;   // the service could not be set up

// Environment of the service form: the group whose members may run tunnels
// (default tunnelservice::kGroup).
inline constexpr const char* kTunnelServiceGroupVariable = "HALVO_TUNNEL_SERVICE_GROUP";

struct ProviderServiceOptions {
    // Undoes what a previous run that ended without its teardown left
    // behind; an error is reported and the service goes on.
    std::function<std::optional<PlatformError>()> recoverLeftovers;
};

void blockTerminationSignals();

// Runs `recoverLeftovers` and tells the journal what it could not undo
// (ServiceJournal.h). The service form does this before it serves anyone.
void recoverLeftoversAndTell(const ProviderServiceOptions& serviceOptions);

// `hostOptions` give the host its packet flow and the way it applies
// network settings (its loop is always the main loop).
[[nodiscard]] int runProviderExtensionMode(const ProviderFactory& makeProvider,
                                           ExtensionProviderHost::Options hostOptions = {},
                                           ProviderServiceOptions serviceOptions = {});

}  // namespace halvo
