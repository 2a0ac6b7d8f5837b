#pragma once

// An OpenVPN client adapter that follows a script instead of talking to a
// server, for tests and for test builds of the extension.
//
// Two ways to drive it:
//  - manual (Script::automatic false): connect() and disconnect() are only
//    counted; the test delivers callbacks itself with emitEvent(),
//    emitError(), requestNetworkSettings() and emitClockTick(), on its own
//    thread, which then stands in for the adapter's queue.
//  - automatic: sessions run by themselves on the adapter's own thread:
//    the scripted events, the settings request, CONNECTED; on disconnect
//    the settings are torn down and DISCONNECTED follows; clock ticks come
//    at the configured interval while a session is up.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/OpenVpnAdapter/OpenVpnAdapter.h"

namespace halvo {

class ScriptedOpenVpnAdapter final : public OpenVpnAdapter {
public:
    struct Script {
        // apply(): fails with this error when set.
        std::optional<OpenVpnAdapterError> applyError;
        // apply(): the evaluation's autologin flag.
        bool autologin = true;

        // Run sessions by themselves (see the file comment).
        bool automatic = false;
        // automatic: events reported when a session starts, before anything else.
        std::vector<OpenVpnAdapterEvent> eventsBeforeConnected;
        // automatic: the settings requested before CONNECTED; none = no request.
        // A refused request ends the session with the fatal error 20.
        std::optional<PacketTunnelNetworkSettings> sessionSettings;
        // automatic: fail every session with this error (reported fatal),
        // then DISCONNECTED, instead of connecting.
        std::optional<OpenVpnAdapterError> sessionError;
        // automatic: how long a session waits for the settings completion.
        std::chrono::milliseconds settingsTimeout{30'000};
        // automatic: deliver clock ticks while a session is up.
        bool clockTicks = true;
    };

    ScriptedOpenVpnAdapter();
    explicit ScriptedOpenVpnAdapter(Script script);
    ~ScriptedOpenVpnAdapter() override;
    ScriptedOpenVpnAdapter(const ScriptedOpenVpnAdapter&) = delete;
    ScriptedOpenVpnAdapter& operator=(const ScriptedOpenVpnAdapter&) = delete;

    // ---- OpenVpnAdapter --------------------------------------------------
    void setDelegate(std::weak_ptr<OpenVpnAdapterDelegate> delegate) override;
    Result<OpenVpnAdapterEvaluation, OpenVpnAdapterError> apply(
        const OpenVpnAdapterConfiguration& configuration) override;
    OpenVpnSessionId connect(std::shared_ptr<PacketFlow> flow) override;
    void disconnect() override;
    OpenVpnInterfaceStatistics interfaceStatistics() const override;
    OpenVpnTransportStatistics transportStatistics() const override;

    // ---- script and statistics (any thread) ------------------------------
    void setScript(Script script);
    void setStatistics(OpenVpnInterfaceStatistics interface, OpenVpnTransportStatistics transport);

    // ---- manual callbacks, delivered on the calling thread ---------------
    // Without a session argument they name the latest session. Each returns
    // false (and does nothing) when there is no delegate.
    bool emitEvent(OpenVpnAdapterEvent event, std::optional<std::string> message = std::nullopt);
    bool emitEvent(OpenVpnSessionId session, OpenVpnAdapterEvent event,
                   std::optional<std::string> message = std::nullopt);
    bool emitError(const OpenVpnAdapterError& error);
    bool emitError(OpenVpnSessionId session, const OpenVpnAdapterError& error);
    bool requestNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                NetworkSettingsCompletion completion);
    bool emitClockTick();

    // ---- what the adapter was asked (any thread) -------------------------
    [[nodiscard]] std::vector<OpenVpnAdapterConfiguration> appliedConfigurations() const;
    [[nodiscard]] std::size_t connectCount() const;
    [[nodiscard]] std::size_t disconnectCount() const;
    [[nodiscard]] OpenVpnSessionId latestSession() const;
    [[nodiscard]] std::shared_ptr<PacketFlow> latestFlow() const;
    [[nodiscard]] bool hasDelegate() const;
    // automatic: sessions connected and not yet ended.
    [[nodiscard]] std::size_t sessionsUp() const;

private:
    enum class SessionState { waiting, starting, up, ending, ended };
    struct Session {
        SessionState state = SessionState::waiting;
        bool endRequested = false;
        bool settingsApplied = false;
    };

    std::shared_ptr<OpenVpnAdapterDelegate> delegate() const;
    void post(std::function<void()> job);
    void workerMain();
    void runSession(OpenVpnSessionId id);
    void endSession(OpenVpnSessionId id);
    // Requests settings from the delegate and waits; true when applied.
    bool requestAndWait(OpenVpnSessionId id, std::optional<PacketTunnelNetworkSettings> settings);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Script script_;
    std::weak_ptr<OpenVpnAdapterDelegate> delegate_;
    std::vector<OpenVpnAdapterConfiguration> applied_;
    std::size_t connects_ = 0;
    std::size_t disconnects_ = 0;
    OpenVpnSessionId latest_ = 0;
    std::shared_ptr<PacketFlow> latestFlow_;
    OpenVpnInterfaceStatistics interfaceStatistics_;
    OpenVpnTransportStatistics transportStatistics_;
    std::int32_t clockTickIntervalMs_ = 0;

    // automatic mode: the adapter's serial queue
    std::map<OpenVpnSessionId, Session> sessions_;
    std::deque<std::function<void()>> jobs_;
    std::thread worker_;
    bool stopping_ = false;
};

}  // namespace halvo
