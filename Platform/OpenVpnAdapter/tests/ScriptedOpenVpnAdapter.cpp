/*
 * Implements the scripted adapter. The OpenVpnAdapter calls record what they receive under one
 * mutex, and the manual helpers call the delegate at once on the caller's thread. In automatic
 * mode, connect() starts a single worker thread that runs posted jobs one at a time. An automatic
 * session moves through waiting, starting, up, ending and ended: runSession reports the scripted
 * events, may ask for settings and wait, then marks the session up and reports CONNECTED.
 * endSession clears the settings that were applied and reports DISCONNECTED. disconnect() only
 * flags sessions and posts endSession for those already up. Delegate callbacks are made with
 * mutex_ released.
 */
#include "Platform/OpenVpnAdapter/tests/ScriptedOpenVpnAdapter.h"

#include <cassert>

namespace halvo {

ScriptedOpenVpnAdapter::ScriptedOpenVpnAdapter() = default;

ScriptedOpenVpnAdapter::ScriptedOpenVpnAdapter(Script script) : script_(std::move(script)) {}

// stopping_ is set under the lock so the worker cannot check it and then miss the notify. Jobs
// still queued are never run. A requestAndWait in progress notices stopping_ within about 50 ms,
// which lets join() return.
ScriptedOpenVpnAdapter::~ScriptedOpenVpnAdapter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void ScriptedOpenVpnAdapter::setDelegate(std::weak_ptr<OpenVpnAdapterDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// Returns null once the delegate has been destroyed or was never set.
std::shared_ptr<OpenVpnAdapterDelegate> ScriptedOpenVpnAdapter::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

// Every configuration is recorded, including ones that then fail. The tick interval is taken only
// on success, so a failed apply keeps the earlier interval.
Result<OpenVpnAdapterEvaluation, OpenVpnAdapterError> ScriptedOpenVpnAdapter::apply(
    const OpenVpnAdapterConfiguration& configuration) {
    std::lock_guard lock(mutex_);
    applied_.push_back(configuration);
    if (script_.applyError) return failure(*script_.applyError);
    clockTickIntervalMs_ = configuration.clockTickIntervalMs;
    return OpenVpnAdapterEvaluation{script_.autologin};
}

// Ids count up from 1, so 0 never names a session; the worker uses 0 to mean "none up". In manual
// mode the id is returned with no session record and no thread.
OpenVpnSessionId ScriptedOpenVpnAdapter::connect(std::shared_ptr<PacketFlow> flow) {
    OpenVpnSessionId id = 0;
    {
        std::lock_guard lock(mutex_);
        // This check exists only in builds where assert is enabled.
        assert(!delegate_.expired() && "connect without a delegate");
        ++connects_;
        id = ++latest_;
        latestFlow_ = std::move(flow);
        if (!script_.automatic) return id;
        sessions_[id] = Session{};
        // The worker starts on the first automatic connect and runs until the destructor.
        if (!worker_.joinable()) worker_ = std::thread([this] { workerMain(); });
    }
    // The job is posted after the lock is released, because post() takes mutex_ itself.
    post([this, id] { runSession(id); });
    return id;
}

// Every call is counted, even when there is nothing to end. Sessions already asked to end, or
// already ended, are skipped, so each gets at most one endSession from here.
void ScriptedOpenVpnAdapter::disconnect() {
    std::vector<OpenVpnSessionId> toEnd;
    {
        std::lock_guard lock(mutex_);
        ++disconnects_;
        for (auto& [id, session] : sessions_) {
            if (session.endRequested || session.state == SessionState::ended) continue;
            session.endRequested = true;
            // A waiting or starting session notices the request itself.
            if (session.state == SessionState::up) toEnd.push_back(id);
        }
    }
    for (OpenVpnSessionId id : toEnd) post([this, id] { endSession(id); });
}

OpenVpnInterfaceStatistics ScriptedOpenVpnAdapter::interfaceStatistics() const {
    std::lock_guard lock(mutex_);
    return interfaceStatistics_;
}

OpenVpnTransportStatistics ScriptedOpenVpnAdapter::transportStatistics() const {
    std::lock_guard lock(mutex_);
    return transportStatistics_;
}

void ScriptedOpenVpnAdapter::setScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void ScriptedOpenVpnAdapter::setStatistics(OpenVpnInterfaceStatistics interface, OpenVpnTransportStatistics transport) {
    std::lock_guard lock(mutex_);
    interfaceStatistics_ = interface;
    transportStatistics_ = transport;
}

// ---- manual callbacks ---------------------------------------------------

bool ScriptedOpenVpnAdapter::emitEvent(OpenVpnAdapterEvent event, std::optional<std::string> message) {
    // Takes the latest id under the lock and then calls the delegate without it. The id is 0 if
    // connect() was never called.
    return emitEvent(latestSession(), event, std::move(message));
}

bool ScriptedOpenVpnAdapter::emitEvent(OpenVpnSessionId session, OpenVpnAdapterEvent event,
                                       std::optional<std::string> message) {
    auto target = delegate();
    if (!target) return false;
    target->onAdapterEvent(*this, session, event, std::move(message));
    return true;
}

bool ScriptedOpenVpnAdapter::emitError(const OpenVpnAdapterError& error) {
    return emitError(latestSession(), error);
}

bool ScriptedOpenVpnAdapter::emitError(OpenVpnSessionId session, const OpenVpnAdapterError& error) {
    auto target = delegate();
    if (!target) return false;
    target->onAdapterError(*this, session, error);
    return true;
}

bool ScriptedOpenVpnAdapter::requestNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                                    NetworkSettingsCompletion completion) {
    auto target = delegate();
    if (!target) return false;
    // The completion goes to the delegate unchanged, and nothing here waits for it, unlike
    // requestAndWait.
    target->onAdapterNetworkSettings(*this, latestSession(), std::move(settings), std::move(completion));
    return true;
}

bool ScriptedOpenVpnAdapter::emitClockTick() {
    auto target = delegate();
    if (!target) return false;
    target->onAdapterClockTick(*this, latestSession());
    return true;
}

// ---- records --------------------------------------------------------------

std::vector<OpenVpnAdapterConfiguration> ScriptedOpenVpnAdapter::appliedConfigurations() const {
    std::lock_guard lock(mutex_);
    return applied_;
}

std::size_t ScriptedOpenVpnAdapter::connectCount() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

std::size_t ScriptedOpenVpnAdapter::disconnectCount() const {
    std::lock_guard lock(mutex_);
    return disconnects_;
}

OpenVpnSessionId ScriptedOpenVpnAdapter::latestSession() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

std::shared_ptr<PacketFlow> ScriptedOpenVpnAdapter::latestFlow() const {
    std::lock_guard lock(mutex_);
    return latestFlow_;
}

bool ScriptedOpenVpnAdapter::hasDelegate() const {
    std::lock_guard lock(mutex_);
    return !delegate_.expired();
}

// Counts only sessions in the up state. Manual sessions never enter sessions_, so in manual mode
// this is always 0.
std::size_t ScriptedOpenVpnAdapter::sessionsUp() const {
    std::lock_guard lock(mutex_);
    std::size_t up = 0;
    for (const auto& [id, session] : sessions_) up += session.state == SessionState::up;
    return up;
}

// ---- automatic sessions, on the adapter's own thread ----------------------

void ScriptedOpenVpnAdapter::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    // The notify wakes the worker from either its idle wait or its wait for the next tick.
    wake_.notify_all();
}

// Jobs come before ticks: the queue is drained first. Each job runs with the lock released, so it
// can take mutex_ and call the delegate.
void ScriptedOpenVpnAdapter::workerMain() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    auto nextTick = Clock::now();
    bool wasTicking = false;
    while (!stopping_) {
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        // If several sessions are up, the highest id gets the ticks, because std::map iterates in
        // ascending key order.
        OpenVpnSessionId upSession = 0;
        for (const auto& [id, session] : sessions_)
            if (session.state == SessionState::up) upSession = id;
        // Ticking needs the script flag, a positive interval from apply(), and an up session.
        // Otherwise the worker sleeps until post() or the destructor wakes it.
        const bool ticking = script_.clockTicks && clockTickIntervalMs_ > 0 && upSession != 0;
        if (!ticking) {
            wasTicking = false;
            wake_.wait(lock);
            continue;
        }
        const auto interval = std::chrono::milliseconds(clockTickIntervalMs_);
        // The first tick comes one interval after ticking starts, not at once; with 1000 ms it
        // arrives 1 s after the worker first finds a session up.
        if (!wasTicking) nextTick = Clock::now() + interval;
        wasTicking = true;
        if (Clock::now() >= nextTick) {
            // The next tick is counted from the scheduled time, not from now, which keeps the pace
            // steady. If a slow delegate lets several ticks fall due, they fire one after another.
            nextTick += interval;
            auto target = delegate_.lock();
            lock.unlock();
            if (target) target->onAdapterClockTick(*this, upSession);
            lock.lock();
            continue;
        }
        wake_.wait_until(lock, nextTick);
    }
}

// The answer lives in a shared_ptr held by the completion, so a completion that runs after a
// timeout or stop still writes to valid memory. In result, an empty outer optional means no answer
// yet and an empty inner one means success.
bool ScriptedOpenVpnAdapter::requestAndWait(OpenVpnSessionId id, std::optional<PacketTunnelNetworkSettings> settings) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::optional<ProviderError>> result;
    };
    auto answer = std::make_shared<Answer>();
    auto target = delegate();
    // Without a delegate this returns false, so runSession treats it like a refusal.
    if (!target) return false;
    target->onAdapterNetworkSettings(*this, id, std::move(settings), [answer](std::optional<ProviderError> error) {
        std::lock_guard lock(answer->mutex);
        // Only the first call of the completion counts; any later calls leave the result as it is.
        if (!answer->result) answer->result = std::move(error);
        answer->done.notify_all();
    });
    std::chrono::milliseconds timeout;
    {
        std::lock_guard lock(mutex_);
        timeout = script_.settingsTimeout;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(answer->mutex);
    // The loop polls every 50 ms rather than waiting until the deadline, so stopping_ is seen
    // soon. Locks are taken here as answer->mutex first, then mutex_.
    while (!answer->result) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        {
            std::lock_guard adapterLock(mutex_);
            if (stopping_) return false;
        }
        answer->done.wait_for(lock, std::chrono::milliseconds(50));
    }
    // Returns true only when the delegate answered with no error.
    return !answer->result->has_value();
}

void ScriptedOpenVpnAdapter::runSession(OpenVpnSessionId id) {
    Script script;
    {
        std::lock_guard lock(mutex_);
        // The session works on a copy of the script, so a setScript() during the session cannot
        // change its course halfway.
        script = script_;
        auto& session = sessions_[id];
        // A disconnect that came before this job ran sends the session straight to ending.
        if (session.endRequested) {
            session.state = SessionState::ending;
        } else {
            session.state = SessionState::starting;
        }
    }
    auto endRequested = [&] {
        std::lock_guard lock(mutex_);
        return sessions_[id].endRequested;
    };
    if (endRequested()) return endSession(id);

    for (OpenVpnAdapterEvent event : script.eventsBeforeConnected) emitEvent(id, event);

    // A scripted error is marked fatal through the userInfo key, and the session ends without
    // requesting settings or coming up. DISCONNECTED then follows with no CONNECTED before it.
    if (script.sessionError) {
        auto error = *script.sessionError;
        error.userInfo[kOpenVpnAdapterErrorFatalKey] = true;
        emitError(id, error);
        return endSession(id);
    }
    // The request is skipped when a disconnect arrived while the events were being reported.
    if (script.sessionSettings && !endRequested()) {
        const bool applied = requestAndWait(id, script.sessionSettings);
        {
            std::lock_guard lock(mutex_);
            // Recorded so that endSession knows it must ask for these settings to be cleared.
            sessions_[id].settingsApplied = applied;
        }
        // A refusal, a timeout, a stop or a missing delegate all end the same way: with this fatal
        // error.
        if (!applied) {
            emitError(id, OpenVpnAdapterError::make(kOpenVpnNetworkSettingsFailure, true,
                                                    "The network settings could not be applied."));
            return endSession(id);
        }
    }
    // A disconnect from here on sees the session up and queues its end
    // behind this job, so CONNECTED always comes before DISCONNECTED.
    bool up = false;
    {
        std::lock_guard lock(mutex_);
        auto& session = sessions_[id];
        // A disconnect that arrived during the settings wait is honoured here, before the session
        // could count as up.
        if (!session.endRequested) {
            session.state = SessionState::up;
            up = true;
        }
    }
    if (!up) return endSession(id);
    emitEvent(id, OpenVpnAdapterEvent::connected);
}

// Returns early for a session that has already ended. settingsApplied is cleared under the lock,
// so the clearing request is made at most once.
void ScriptedOpenVpnAdapter::endSession(OpenVpnSessionId id) {
    bool clear = false;
    {
        std::lock_guard lock(mutex_);
        auto& session = sessions_[id];
        if (session.state == SessionState::ended) return;
        session.state = SessionState::ending;
        clear = session.settingsApplied;
        session.settingsApplied = false;
    }
    // Clearing means a settings request with no settings. Its result is ignored because the
    // session ends either way.
    if (clear) (void)requestAndWait(id, std::nullopt);
    {
        std::lock_guard lock(mutex_);
        sessions_[id].state = SessionState::ended;
    }
    emitEvent(id, OpenVpnAdapterEvent::disconnected);
}

}  // namespace halvo
