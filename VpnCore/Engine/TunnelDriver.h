#pragma once

// TunnelDriver: the one seam between the VPN engine and the system's tunnel
// service. The application implements it over the tunnel configuration
// store; tests use VpnCore/Engine/tests/FakeTunnelDriver.h.
//
// Threading: every member is used on the main loop thread, and the
// asynchronous operations complete there (their Tasks are awaited by the
// coordinator, which keeps accepting other requests meanwhile).

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "Platform/Foundation/PlatformError.h"
#include "Platform/Runtime/Result.h"
#include "Platform/Runtime/Task.h"
#include "VpnCore/Engine/VpnFailure.h"
#include "VpnCore/Engine/VpnPhase.h"

namespace halvo {

// A driver fails either with one of our own failure codes, which keeps its
// identity through the coordinator, or with the platform's error.
using TunnelDriverError = std::variant<VpnFailure, PlatformError>;

// The VpnFailure inside `error`, if it is one.
[[nodiscard]] inline std::optional<VpnFailure> asVpnFailure(const TunnelDriverError& error) {
    if (const auto* failure = std::get_if<VpnFailure>(&error)) return *failure;
    return std::nullopt;
}

template <typename T>
using TunnelResult = Result<T, TunnelDriverError>;

class TunnelDriver {
public:
    virtual ~TunnelDriver() = default;

    // True when this application can use the tunnel at all. Answers at once.
    [[nodiscard]] virtual bool available() const = 0;
    // The tunnel's current phase; answers at once from memory or a cheap
    // query, as often as every poll interval. Never cached by the caller.
    [[nodiscard]] virtual VpnPhase state() const = 0;
    // Server identifier of the tunnel last started, when known.
    [[nodiscard]] virtual std::optional<std::string> serverID() const = 0;

    // Called on the main thread whenever the phase may have changed
    // (spurious calls are harmless). Implementations must call a COPY of the
    // callback, because the callback may replace or clear itself while it runs.
    [[nodiscard]] virtual std::function<void()> onChange() const = 0;
    virtual void setOnChange(std::function<void()> callback) = 0;

    // Loads the tunnel configuration; true when it exists and is enabled.
    virtual Task<TunnelResult<bool>> readConfiguration() = 0;
    // Creates, enables and saves the configuration (may ask the user);
    // fails with VpnFailure::permissionDenied when the user refused.
    virtual Task<TunnelResult<void>> enableConfiguration() = 0;
    // Whatever must happen before a start; may take long. The default
    // completes at once, without failure.
    virtual Task<TunnelResult<void>> prepareStart() { co_return TunnelResult<void>(); }
    // Submits the start and returns once the system took the request; the
    // progress is seen only through state().
    virtual TunnelResult<void> start(const std::string& serverID, const std::string& profile) = 0;
    // Asks the tunnel to stop; returns at once, never fails, may be repeated.
    virtual void stop() = 0;
};

}  // namespace halvo
