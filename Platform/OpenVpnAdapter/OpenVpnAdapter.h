#pragma once

#include <functional>
#include <memory>

#include "Platform/NetworkExtension/PacketFlow.h"
#include "Platform/OpenVpnAdapter/OpenVpnAdapterConfiguration.h"
#include "Platform/OpenVpnAdapter/OpenVpnAdapterDelegate.h"
#include "Platform/OpenVpnAdapter/OpenVpnAdapterError.h"
#include "Platform/OpenVpnAdapter/OpenVpnAdapterStatistics.h"
#include "Platform/Runtime/Result.h"

namespace halvo {

// An OpenVPN client that runs its sessions over a packet flow. A provider
// creates one with no arguments, sets itself as delegate, applies a
// configuration and connects; all progress then arrives as callbacks
// (OpenVpnAdapterDelegate) on the adapter's own serial queue.
//
// Sessions: each connect() starts a new session and returns its identity.
// Sessions run one at a time, in the order of their connects; a session
// asked to connect while an earlier one has not ended yet waits for it.
// A session ends with the event `disconnected` (after an error callback
// with the fatal flag when it failed).
class OpenVpnAdapter {
public:
    virtual ~OpenVpnAdapter() = default;

    // The delegate is kept weakly. Set it before connecting: a connect
    // without a delegate is a programming error.
    virtual void setDelegate(std::weak_ptr<OpenVpnAdapterDelegate> delegate) = 0;

    // Evaluates the profile and keeps the configuration for the next
    // connect. An error (kOpenVpnConfigurationFailure or another) when the
    // profile cannot be used; nothing is reported through the delegate.
    [[nodiscard]] virtual Result<OpenVpnAdapterEvaluation, OpenVpnAdapterError> apply(
        const OpenVpnAdapterConfiguration& configuration) = 0;

    // Starts a session with the last applied configuration over `flow`;
    // returns at once with the session's identity (never 0).
    [[nodiscard]] virtual OpenVpnSessionId connect(std::shared_ptr<PacketFlow> flow) = 0;

    // Asks every session that has not ended, the running one and any
    // waiting to run, to end; each then reports `disconnected`. Returns at
    // once; safe from any thread; calling again before the next connect
    // changes nothing.
    virtual void disconnect() = 0;

    // Counters of the tunnel interface and of the transport; any thread.
    [[nodiscard]] virtual OpenVpnInterfaceStatistics interfaceStatistics() const = 0;
    [[nodiscard]] virtual OpenVpnTransportStatistics transportStatistics() const = 0;
};

// Makes the adapter a provider uses; called once, on first use.
using OpenVpnAdapterFactory = std::function<std::shared_ptr<OpenVpnAdapter>()>;

}  // namespace halvo
