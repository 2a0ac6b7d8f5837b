#pragma once

// ExtensionProcessSession: a TunnelSession whose provider runs in its own
// process, the tunnel extension, driven over a control socket
// (ExtensionMessages.h). The extension is reached one of two ways:
//  - `serviceSocket` set: it is the machine's tunnel service (a root
//    systemd service). Each start opens one connection to its socket, which
//    carries that one provider session and is closed once the session has
//    ended; closing it also ends the session. The service greets first: a
//    refusal (this user may not run tunnels) fails the start with the
//    service's reason, told to the person (TunnelServiceNotice.h), as does a
//    socket nobody listens on.
//  - otherwise the extension process is launched from the application's
//    bundle by the first start and then kept for later starts, as the
//    system keeps a provider's extension; it ends when the session goes away
//    (its socket closes) or with the application.
//
// Status, as the numeric connection status reports it:
//  - a start sets `connecting` at once; the extension's start done makes it
//    `connected`, or `disconnected` when the start failed;
//  - reasserting from the extension shows as `reasserting` while connected;
//  - a stop, or a cancel from the extension, sets `disconnecting` until the
//    extension reports every stop done; a stop that gets no answer within
//    `stopAnswerTimeout` kills the extension;
//  - losing the extension (it exits, is killed, closes its socket or sends
//    a frame that does not decode) means `failed` when the tunnel was up and
//    no stop was asked for (until the next stop or start), `disconnected`
//    otherwise; every reply handler still waiting is called once, with no
//    data.
// Changes are announced by kVpnStatusDidChangeNotification on the main loop,
// never inside startTunnel() or stopTunnel(); reply handlers are called on
// the main loop, never inside sendProviderMessage().
//
// Main loop thread only (status() from any thread).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "Platform/NetworkExtension/ExtensionChannel.h"
#include "Platform/NetworkExtension/ExtensionMessages.h"
#include "Platform/NetworkExtension/ExtensionProcess.h"
#include "Platform/NetworkExtension/TunnelNetworkSettings.h"
#include "Platform/NetworkExtension/TunnelSession.h"

namespace halvo {

class ExtensionProcessSession final : public TunnelSession,
                                      public std::enable_shared_from_this<ExtensionProcessSession> {
public:
    // Longer than the provider's own 3 s stop time-out, so a provider that
    // ends its stop by that time-out is not killed.
    static constexpr std::chrono::milliseconds kStopAnswerTimeout{5'000};
    // How long a lost extension has to exit before it is reaped by force
    // (also how long the destructor waits for a clean exit).
    static constexpr std::chrono::milliseconds kExitGrace{4'000};

    struct Options {
        ExtensionLaunch launch;
        // The tunnel service's socket; when set, nothing is launched.
        std::optional<std::filesystem::path> serviceSocket;
        // Where everything runs; MainLoop::main() when null.
        MainLoop* loop = nullptr;
        std::chrono::milliseconds stopAnswerTimeout = kStopAnswerTimeout;
        std::chrono::milliseconds exitGrace = kExitGrace;
    };

    [[nodiscard]] static std::shared_ptr<ExtensionProcessSession> make(Options options);
    // Closes the control socket, so the extension stops its provider and
    // exits; waits up to `exitGrace` for that, then kills it.
    ~ExtensionProcessSession() override;

    // ---- TunnelSession -------------------------------------------------------
    // Refused while the status is not disconnected or invalid, when the
    // options do not fit in one frame, or when the extension cannot be
    // started.
    [[nodiscard]] Result<void> startTunnel(const ProviderStartOptions& options) override;
    void stopTunnel() override;
    // Refused while no extension process runs.
    [[nodiscard]] Result<void> sendProviderMessage(MessageData message, ProviderReplyHandler replyHandler) override;

    // ---- what the extension reported -----------------------------------------
    // The error of the last failed start, of the last cancel, or of losing
    // the extension while a tunnel was active; cleared by each start.
    [[nodiscard]] const std::optional<ProviderError>& lastError() const { return lastError_; }
    // The network settings the tunnel last asked for; none before, and none
    // again once they were torn down.
    [[nodiscard]] const std::optional<PacketTunnelNetworkSettings>& networkSettings() const { return settings_; }
    // The extension's process id while it runs.
    [[nodiscard]] std::optional<pid_t> processID() const;
    [[nodiscard]] std::size_t pendingReplyCount() const { return replies_.size(); }

private:
    explicit ExtensionProcessSession(Options options);

    [[nodiscard]] Result<void> ensureExtension();
    [[nodiscard]] Result<void> connectToService();
    void openChannel(UniqueFd socket);
    void onFrame(std::span<const std::uint8_t> body);
    void handle(const ExtensionToAppMessage& message);
    void onProcessEvent();
    // Kills the extension and ends everything that depended on it.
    void lose(std::optional<PlatformError> error);
    void stopAnswerTimedOut();
    void noteStopPending();
    void refreshStatus();

    Options options_;
    std::optional<ExtensionProcess> process_;
    FdWatch exitWatch_;  // declared after process_: released before the pidfd closes
    std::shared_ptr<ExtensionChannel> channel_;
    std::optional<WorkItem> stopTimer_;
    std::optional<WorkItem> reapTimer_;

    // What the extension still owes us, and what it said last.
    bool awaitingStartDone_ = false;
    int pendingStopDones_ = 0;
    bool tunnelUp_ = false;
    bool reasserting_ = false;
    bool lost_ = false;
    std::optional<ProviderError> lastError_;
    std::optional<PacketTunnelNetworkSettings> settings_;

    std::uint64_t nextMessageID_ = 1;
    std::map<std::uint64_t, ProviderReplyHandler> replies_;
};

}  // namespace halvo
