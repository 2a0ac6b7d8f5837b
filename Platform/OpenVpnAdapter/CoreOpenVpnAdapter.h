#pragma once

// The OpenVPN client adapter over the OpenVPN 3 core (its client API, with
// mbed TLS as TLS back end), run inside the extension's own process.
//
// apply() evaluates the profile with the core (eval_config); an evaluation
// error is kOpenVpnConfigurationFailure, and the evaluation's autologin flag
// is the core's. A profile of the core's fixed maximum size or more
// (OpenVPNClientHelper::max_profile_size(), 262,144 bytes, which the core
// offers no way to raise) is refused the same way without being parsed. The configuration's tun-persist and clock-tick settings go
// to the core as they are; credentials are never provided.
//
// Sessions run one at a time on the adapter's own thread (its serial
// queue), each with a fresh core client, whose blocking connect() runs
// there; every delegate callback comes from that thread:
//  - the core's events by name (OpenVpnAdapterEvent), except its own
//    DISCONNECTED: the adapter reports `disconnected` once per session, after
//    connect() has returned and the network settings are torn down (the
//    core raises no event at all for a session that fails early);
//  - the core's tunnel builder requests become one PacketTunnelNetworkSettings
//    request at establish time (CoreNetworkSettingsBuilder), and a request
//    without settings at teardown; the adapter waits for the completion;
//  - the session's tun client is the adapter's own (CoreTunClient, through
//    the core's external tun factory): the packets move between the core
//    and the flow given to connect() directly (CorePacketChannel), those the
//    core receives written to the flow on the adapter's thread, those read
//    from the flow handed to the core on that thread, a batch per read;
//  - clock ticks at the configured interval.
// Errors: the core's error events and a failed connect() carry the core's
// error name; names of the core's error numbering from 3 to 73 keep their
// number, credentials the core asks for are 2, any other failure 74.
// Settings that cannot be applied or torn down are 20 (always fatal). The first fatal error of a session stops
// it; later errors of the same session are not reported.
//
// disconnect() ends the running session through the core's stop (from any
// thread, also before its connect() has begun) and every session still
// waiting. The core's log lines are not kept.
//
// Statistics: transport counters from the core (bytes, packets, time of
// the last packet received; the last session's values between sessions);
// interface counters of what crossed the packet flow, kept across sessions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "Platform/OpenVpnAdapter/OpenVpnAdapter.h"

namespace halvo {

struct CoreOpenVpnAdapterOptions {
    // How long the delegate may take to apply or tear down settings.
    std::chrono::milliseconds settingsTimeout{30'000};
};

[[nodiscard]] std::shared_ptr<OpenVpnAdapter> makeCoreOpenVpnAdapter(CoreOpenVpnAdapterOptions options = {});

// The adapter error code for a core error name ("AUTH_FAILED",
// "CONNECTION_TIMEOUT", ...): its number in the core's error numbering when
// that is 3...73, 2 for a request for credentials, 74 for anything else.
[[nodiscard]] std::int64_t coreOpenVpnErrorCode(std::string_view name);

}  // namespace halvo
