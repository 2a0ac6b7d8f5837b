#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/NetworkExtension/ProviderError.h"
#include "Platform/NetworkExtension/TunnelNetworkSettings.h"
#include "Platform/OpenVpnAdapter/OpenVpnAdapterError.h"
#include "Platform/OpenVpnAdapter/OpenVpnAdapterEvent.h"

namespace halvo {

class OpenVpnAdapter;

// Identity of one session: the value connect() returned for it. Every
// callback names the session it comes from, so a receiver can tell a late
// report of a session it gave up on from one of the session it runs now.
using OpenVpnSessionId = std::uint64_t;

// What an OpenVPN client adapter reports to its delegate. Every callback
// comes on the adapter's own serial queue (one thread at a time, in order),
// with the reporting adapter as the first argument.
class OpenVpnAdapterDelegate {
public:
    virtual ~OpenVpnAdapterDelegate() = default;

    // The tunnel's network settings are to be applied (or, with none, torn
    // down). The adapter waits for `completion`, which the delegate must
    // call exactly once, from any thread; no error = applied.
    virtual void onAdapterNetworkSettings(OpenVpnAdapter& adapter, OpenVpnSessionId session,
                                          std::optional<PacketTunnelNetworkSettings> settings,
                                          NetworkSettingsCompletion completion) = 0;

    // A session event; the message text is informational.
    virtual void onAdapterEvent(OpenVpnAdapter& adapter, OpenVpnSessionId session, OpenVpnAdapterEvent event,
                                std::optional<std::string> message) = 0;

    // A session error; OpenVpnAdapterError::isFatal() tells whether the
    // session ends because of it.
    virtual void onAdapterError(OpenVpnAdapter& adapter, OpenVpnSessionId session,
                                const OpenVpnAdapterError& error) = 0;

    // Once per configured clock-tick interval while a session runs.
    virtual void onAdapterClockTick(OpenVpnAdapter& adapter, OpenVpnSessionId session) = 0;
};

}  // namespace halvo
