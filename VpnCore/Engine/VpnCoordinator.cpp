#include "VpnCore/Engine/VpnCoordinator.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "Platform/Foundation/Uuid.h"
#include "Platform/Runtime/Sleep.h"
#include "Platform/Runtime/ResumeOn.h"

namespace halvo {

std::optional<std::uint64_t> VpnCoordinator::intervalNanosecondsFor(double interval) {
    const double product = interval * 1'000'000'000.0;
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (!std::isfinite(product) || !(product > -1.0) || !(product < kTwoTo64)) return std::nullopt;
    if (product <= 0.0) return 0;
    return static_cast<std::uint64_t>(product);  // truncates toward zero
}

std::shared_ptr<VpnCoordinator> VpnCoordinator::create(std::shared_ptr<TunnelDriver> driver, double interval,
                                                       double connectTimeout, double disconnectTimeout,
                                                       MainLoop* loop) {
    const auto nanoseconds = intervalNanosecondsFor(interval);
    if (!nanoseconds || !driver) return nullptr;
    std::shared_ptr<VpnCoordinator> coordinator(new VpnCoordinator(
        driver, *nanoseconds, connectTimeout, disconnectTimeout, loop ? *loop : MainLoop::main()));
    // Weak: the driver holds this callback, and must not keep us alive.
    std::weak_ptr<VpnCoordinator> weak = coordinator;
    driver->setOnChange([weak] {
        if (auto self = weak.lock()) self->refreshStatus();
    });
    return coordinator;
}

VpnCoordinator::VpnCoordinator(std::shared_ptr<TunnelDriver> driver, std::uint64_t intervalNanoseconds,
                               double connectTimeout, double disconnectTimeout, MainLoop& loop)
    : driver_(std::move(driver)),
      intervalNanoseconds_(intervalNanoseconds),
      connectTimeout_(connectTimeout),
      disconnectTimeout_(disconnectTimeout),
      loop_(loop) {}

// ---- publishing and re-evaluation ------------------------------------------

void VpnCoordinator::publish(VpnPhase phase, std::optional<std::string> id, std::optional<VpnFailure> failure) {
    if (phase == snapshot_.state && id == snapshot_.serverID && failure == snapshot_.failure) return;
    // Saturate rather than wrap: a wrapped revision would run backwards and
    // make listeners drop every later change as stale.
    if (snapshot_.revision < std::numeric_limits<std::int64_t>::max()) ++snapshot_.revision;
    snapshot_.state = phase;
    snapshot_.serverID = std::move(id);
    snapshot_.failure = failure;
    // Called through a copy: the listener may replace or clear itself.
    StatusListener listener = onStatusChanged_;
    if (listener) {
        const VpnSnapshot copy = snapshot_;
        listener(copy);
    }
}

void VpnCoordinator::refreshStatus() {
    const VpnPhase observed = driver_->state();
    if (runs(OperationKind::disconnect) && observed != VpnPhase::disconnected) return;
    if (observed == VpnPhase::connected && stopLateStart_) {
        driver_->stop();
        return;
    }
    if (runs(OperationKind::connect) && observed == VpnPhase::disconnected) return;
    if (observed == VpnPhase::failed) {
        auto id = driver_->serverID();
        publish(VpnPhase::failed, id ? std::move(id) : snapshot_.serverID, VpnFailure::connectFailed);
        return;
    }
    if (observed == VpnPhase::disconnected) {
        publish(VpnPhase::disconnected, std::nullopt, std::nullopt);
        return;
    }
    auto id = driver_->serverID();
    if (!id) id = snapshot_.serverID;
    if (!id) id = "unknown";
    publish(observed, std::move(id), std::nullopt);
}

// ---- status and permissions ------------------------------------------------

Task<VpnSnapshot> VpnCoordinator::getStatus() { return runGetStatus(shared_from_this()); }

Task<VpnSnapshot> VpnCoordinator::runGetStatus(std::shared_ptr<VpnCoordinator> self) {
    // State is touched only on the coordinator's loop, whoever awaits.
    co_await resumeOn(self->loop_);
    if (self->driver_->available() && !self->operation_) {
        auto ignored = co_await self->driver_->readConfiguration();
        (void)ignored;
    }
    self->refreshStatus();
    co_return self->snapshot_;
}

Task<TunnelResult<VpnPermission>> VpnCoordinator::getPermissions() {
    return runGetPermissions(shared_from_this());
}

Task<TunnelResult<VpnPermission>> VpnCoordinator::runGetPermissions(std::shared_ptr<VpnCoordinator> self) {
    co_await resumeOn(self->loop_);
    if (!self->driver_->available()) co_return VpnPermission::unavailable;
    auto read = co_await self->driver_->readConfiguration();
    if (!read) co_return failure(read.error());
    co_return *read ? VpnPermission::granted : VpnPermission::required;
}

Task<TunnelResult<VpnPermission>> VpnCoordinator::requestPermissions() {
    return runRequestPermissions(shared_from_this());
}

Task<TunnelResult<VpnPermission>> VpnCoordinator::runRequestPermissions(std::shared_ptr<VpnCoordinator> self) {
    co_await resumeOn(self->loop_);
    if (!self->driver_->available()) co_return VpnPermission::unavailable;
    if (self->requestPending_) co_return failure(TunnelDriverError(VpnFailure::operationInProgress));
    self->requestPending_ = true;

    auto first = co_await self->driver_->readConfiguration();
    if (!first) {
        self->requestPending_ = false;
        co_return failure(first.error());  // also permissionDenied: no enable was attempted
    }
    if (*first) {
        self->requestPending_ = false;
        co_return VpnPermission::granted;
    }

    std::optional<TunnelDriverError> error;
    auto enabled = co_await self->driver_->enableConfiguration();
    if (enabled) {
        auto second = co_await self->driver_->readConfiguration();
        if (second) {
            self->requestPending_ = false;
            co_return *second ? VpnPermission::granted : VpnPermission::required;
        }
        error = second.error();
    } else {
        error = enabled.error();
    }
    self->requestPending_ = false;
    if (asVpnFailure(*error) == VpnFailure::permissionDenied) co_return VpnPermission::denied;
    co_return failure(std::move(*error));
}

// ---- connect -----------------------------------------------------------------

Task<VpnOutcome> VpnCoordinator::connect(std::string serverID, std::string profile) {
    return runConnect(shared_from_this(), std::move(serverID), std::move(profile));
}

VpnOutcome VpnCoordinator::finishConnect(const Operation& token, std::optional<VpnFailure> error) {
    // A superseded connect leaves both alone: they belong to the disconnect now.
    if (owns(token)) {
        operation_.reset();
        startSubmitted_ = false;
    }
    return VpnOutcome{error, snapshot_};
}

VpnOutcome VpnCoordinator::failConnect(const Operation& token, const std::string& serverID,
                                       const TunnelDriverError& error) {
    if (!owns(token)) return VpnOutcome{VpnFailure::cancelled, snapshot_};
    const VpnFailure reason = asVpnFailure(error).value_or(VpnFailure::connectFailed);
    if (startSubmitted_) publish(VpnPhase::failed, serverID, reason);
    return finishConnect(token, reason);
}

Task<VpnOutcome> VpnCoordinator::runConnect(std::shared_ptr<VpnCoordinator> self, std::string serverID,
                                            std::string profile) {
    co_await resumeOn(self->loop_);
    VpnCoordinator& c = *self;
    // Entry checks: each refusal publishes nothing and changes nothing.
    if (!c.driver_->available()) co_return VpnOutcome{VpnFailure::engineUnavailable, c.snapshot_};
    if (c.operation_) co_return VpnOutcome{VpnFailure::operationInProgress, c.snapshot_};
    // std::string holds the UTF-8 encoding, so size() is the byte count.
    if (serverID.empty() || profile.empty() || profile.size() > kMaxProfileBytes)
        co_return VpnOutcome{VpnFailure::invalidProfile, c.snapshot_};

    const Operation token{OperationKind::connect, makeUuidString()};
    c.operation_ = token;

    auto configured = co_await c.driver_->readConfiguration();
    if (!configured) co_return c.failConnect(token, serverID, configured.error());
    if (!c.owns(token)) co_return VpnOutcome{VpnFailure::cancelled, c.snapshot_};
    if (!*configured) co_return c.finishConnect(token, VpnFailure::permissionRequired);

    if (c.driver_->state() == VpnPhase::connected && c.driver_->serverID() == serverID) {
        // The tunnel already serves this server. A late-start stop left over
        // from an earlier connect must not tear down what we now report as
        // connected.
        c.stopLateStart_ = false;
        c.publish(VpnPhase::connected, serverID, std::nullopt);
        co_return c.finishConnect(token, std::nullopt);
    }
    // A connect never replaces a running tunnel: one that is starting,
    // running or stopping is busy. A failed one (lost with its service or
    // extension) is not: refusing it would leave the person stuck at
    // "failed" until they thought of pressing Disconnect.
    const VpnPhase before = c.driver_->state();
    if (before != VpnPhase::disconnected && before != VpnPhase::failed)
        co_return c.finishConnect(token, VpnFailure::operationInProgress);
    const bool startsFromFailed = before == VpnPhase::failed;

    auto prepared = co_await c.driver_->prepareStart();
    if (!prepared) co_return c.failConnect(token, serverID, prepared.error());
    if (!c.owns(token)) co_return VpnOutcome{VpnFailure::cancelled, c.snapshot_};

    // From the ownership check to the submitted start nothing else can run.
    c.stopLateStart_ = false;
    c.publish(VpnPhase::connecting, serverID, std::nullopt);
    c.startSubmitted_ = true;
    auto started = c.driver_->start(serverID, profile);
    if (!started) co_return c.failConnect(token, serverID, started.error());

    const double startTime = c.loop_.uptimeSeconds();
    bool activeSeen = false;
    for (;;) {
        if (!c.owns(token)) co_return VpnOutcome{VpnFailure::cancelled, c.snapshot_};
        if (!(startTime + c.connectTimeout_ > c.loop_.uptimeSeconds())) break;
        switch (c.driver_->state()) {
            case VpnPhase::connected:
                c.publish(VpnPhase::connected, serverID, std::nullopt);
                co_return c.finishConnect(token, std::nullopt);
            case VpnPhase::failed:
                // The old tunnel's failure, still shown until the system has
                // taken up the new start.
                if (startsFromFailed && !activeSeen) break;
                [[fallthrough]];
            case VpnPhase::disconnecting:
                c.publish(VpnPhase::failed, serverID, VpnFailure::connectFailed);
                co_return c.finishConnect(token, VpnFailure::connectFailed);
            case VpnPhase::disconnected:
                if (activeSeen) {
                    c.publish(VpnPhase::failed, serverID, VpnFailure::connectFailed);
                    co_return c.finishConnect(token, VpnFailure::connectFailed);
                }
                break;  // the system may not have begun yet
            case VpnPhase::connecting:
            case VpnPhase::reconnecting:
                c.refreshStatus();
                activeSeen = true;
                break;
        }
        Result<void> slept = co_await sleep(c.loop_, std::chrono::nanoseconds(c.intervalNanoseconds_));
        if (!slept) co_return c.failConnect(token, serverID, TunnelDriverError(slept.error()));
    }

    // Deadline passed. The phase is not read again.
    if (!c.owns(token)) co_return VpnOutcome{VpnFailure::cancelled, c.snapshot_};
    c.stopLateStart_ = true;
    c.driver_->stop();
    c.publish(VpnPhase::failed, serverID, VpnFailure::connectFailed);
    co_return c.finishConnect(token, VpnFailure::connectFailed);
}

// ---- disconnect --------------------------------------------------------------

Task<VpnOutcome> VpnCoordinator::disconnect() { return runDisconnect(shared_from_this()); }

Task<VpnOutcome> VpnCoordinator::runDisconnect(std::shared_ptr<VpnCoordinator> self) {
    co_await resumeOn(self->loop_);
    VpnCoordinator& c = *self;
    if (c.runs(OperationKind::disconnect)) co_return VpnOutcome{VpnFailure::operationInProgress, c.snapshot_};

    // Takes the token from a running connect, which is thereby superseded.
    c.operation_ = Operation{OperationKind::disconnect, makeUuidString()};

    if (!c.startSubmitted_ && c.driver_->available()) {
        // Lets the driver learn the configuration before its phase is read.
        auto ignored = co_await c.driver_->readConfiguration();
        (void)ignored;
    }

    if (!(c.driver_->state() == VpnPhase::disconnected && !c.startSubmitted_)) {
        c.stopLateStart_ = c.startSubmitted_;
        c.startSubmitted_ = false;
        auto id = c.driver_->serverID();
        if (!id) id = c.snapshot_.serverID;
        if (!id) id = "unknown";
        c.publish(VpnPhase::disconnecting, std::move(id), std::nullopt);
        c.driver_->stop();

        const double startTime = c.loop_.uptimeSeconds();
        while (c.driver_->state() != VpnPhase::disconnected &&
               startTime + c.disconnectTimeout_ > c.loop_.uptimeSeconds()) {
            Result<void> slept = co_await sleep(c.loop_, std::chrono::nanoseconds(c.intervalNanoseconds_));
            // A sleep fails only when the loop shuts down; every later sleep
            // would fail at once, so polling on would spin. Treat it as the
            // deadline.
            if (!slept) break;
        }
        if (c.driver_->state() != VpnPhase::disconnected) {
            c.operation_.reset();
            c.stopLateStart_ = false;
            c.refreshStatus();
            co_return VpnOutcome{VpnFailure::disconnectFailed, c.snapshot_};
        }
    }

    c.publish(VpnPhase::disconnected, std::nullopt, std::nullopt);
    c.operation_.reset();
    co_return VpnOutcome{std::nullopt, c.snapshot_};
}

}  // namespace halvo
