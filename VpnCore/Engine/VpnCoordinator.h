#pragma once

// VpnCoordinator: the VPN state machine. It runs the script's VPN requests
// over one TunnelDriver, keeps the published status snapshot and tells one
// listener about every change of it.
//
// Everything runs on the main loop thread; overlapping requests are ordered
// by an operation token, not by locks:
//  - connect is refused with operationInProgress while any connect or
//    disconnect runs, or while the tunnel is starting, running or stopping
//    (a failed tunnel is replaced by the new start); disconnect is refused
//    while another disconnect runs and
//    supersedes a running connect (which then answers `cancelled`);
//  - requestPermissions is refused while another permission request runs.
// Connect polls the driver every `interval` until connected, failed, or the
// connect deadline (counted from the submitted start); disconnect polls until
// the tunnel is down or the disconnect deadline. Deadlines use the loop's
// monotonic clock, so tests drive them with a virtual-clock MainLoop.
//
// Operations are lazy Tasks that keep the coordinator alive while they run;
// start them with spawn() or co_await them. Each one first moves to the
// coordinator's loop (resumeOn) when it is awaited from another loop or
// thread, so state is only ever touched there; its result is then delivered
// on that loop's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Runtime/MainLoop.h"
#include "Platform/Runtime/Result.h"
#include "Platform/Runtime/Task.h"
#include "VpnCore/Engine/TunnelDriver.h"
#include "VpnCore/Engine/VpnOutcome.h"
#include "VpnCore/Engine/VpnPermission.h"
#include "VpnCore/Engine/VpnSnapshot.h"

namespace halvo {

class VpnCoordinator : public std::enable_shared_from_this<VpnCoordinator> {
public:
    // Largest profile a connect accepts, in UTF-8 bytes.
    static constexpr std::size_t kMaxProfileBytes = 1'048'576;

    using StatusListener = std::function<void(const VpnSnapshot&)>;

    // Intervals and time-outs in seconds. Returns nullptr when `interval` is
    // refused: its nanosecond count must be finite, greater than -1 and below
    // 2^64 (a value between -1 and 0 polls without pause). Installs the
    // coordinator's change callback in `driver`, replacing what it held.
    // Timers and deadlines use `loop` (MainLoop::main() when omitted).
    [[nodiscard]] static std::shared_ptr<VpnCoordinator> create(std::shared_ptr<TunnelDriver> driver,
                                                                double interval, double connectTimeout,
                                                                double disconnectTimeout, MainLoop* loop = nullptr);
    // The nanosecond count for `interval`, or nullopt when it is refused.
    [[nodiscard]] static std::optional<std::uint64_t> intervalNanosecondsFor(double interval);

    VpnCoordinator(const VpnCoordinator&) = delete;
    VpnCoordinator& operator=(const VpnCoordinator&) = delete;

    // The listener of published changes; called synchronously, once per
    // change, in revision order. It may replace or clear itself meanwhile.
    [[nodiscard]] const StatusListener& onStatusChanged() const { return onStatusChanged_; }
    void setOnStatusChanged(StatusListener listener) { onStatusChanged_ = std::move(listener); }

    [[nodiscard]] const VpnSnapshot& snapshot() const { return snapshot_; }

    Task<TunnelResult<VpnPermission>> getPermissions();
    Task<TunnelResult<VpnPermission>> requestPermissions();
    Task<VpnSnapshot> getStatus();
    Task<VpnOutcome> connect(std::string serverID, std::string profile);
    Task<VpnOutcome> disconnect();

    [[nodiscard]] std::uint64_t intervalNanoseconds() const { return intervalNanoseconds_; }

    // Lets a test reach the end of the revision range without publishing
    // 2^63 changes.
    void setRevisionForTesting(std::int64_t revision) { snapshot_.revision = revision; }

private:
    enum class OperationKind { connect, disconnect };
    struct Operation {
        OperationKind kind;
        std::string uuid;
        friend bool operator==(const Operation&, const Operation&) = default;
    };

    VpnCoordinator(std::shared_ptr<TunnelDriver> driver, std::uint64_t intervalNanoseconds, double connectTimeout,
                   double disconnectTimeout, MainLoop& loop);

    static Task<TunnelResult<VpnPermission>> runGetPermissions(std::shared_ptr<VpnCoordinator> self);
    static Task<TunnelResult<VpnPermission>> runRequestPermissions(std::shared_ptr<VpnCoordinator> self);
    static Task<VpnSnapshot> runGetStatus(std::shared_ptr<VpnCoordinator> self);
    static Task<VpnOutcome> runConnect(std::shared_ptr<VpnCoordinator> self, std::string serverID,
                                       std::string profile);
    static Task<VpnOutcome> runDisconnect(std::shared_ptr<VpnCoordinator> self);

    void refreshStatus();
    void publish(VpnPhase phase, std::optional<std::string> id, std::optional<VpnFailure> failure);
    [[nodiscard]] bool runs(OperationKind kind) const { return operation_ && operation_->kind == kind; }
    [[nodiscard]] bool owns(const Operation& token) const { return operation_ == token; }
    // Ends a connect: releases the token and the start flag only if it still owns them.
    VpnOutcome finishConnect(const Operation& token, std::optional<VpnFailure> error);
    // A failure of a connect's wait or start (read, preparation, start, sleep).
    VpnOutcome failConnect(const Operation& token, const std::string& serverID, const TunnelDriverError& error);

    std::shared_ptr<TunnelDriver> driver_;
    std::uint64_t intervalNanoseconds_;
    double connectTimeout_;
    double disconnectTimeout_;
    MainLoop& loop_;
    std::optional<Operation> operation_;
    bool requestPending_ = false;
    bool startSubmitted_ = false;
    bool stopLateStart_ = false;
    StatusListener onStatusChanged_;
    VpnSnapshot snapshot_;
};

}  // namespace halvo
