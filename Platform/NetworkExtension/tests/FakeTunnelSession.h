#pragma once

// In-process stand-ins for the tunnel service, for tests of code that drives
// tunnel sessions. Everything happens on the main loop given at creation;
// status notifications are posted like those of a real session.
//
//   auto service = std::make_shared<FakeTunnelService>();
//   ... code under test saves a configuration and starts its session ...
//   auto session = service->sessionFor(identifier);
//   session->setStatusForTesting(VpnStatus::connected);
//   loop.runUntilIdle();   // delivers the status notification

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NetworkExtension/TunnelService.h"
#include "Platform/NetworkExtension/TunnelSession.h"

namespace halvo {

class FakeTunnelSession : public TunnelSession {
public:
    explicit FakeTunnelSession(MainLoop& loop = MainLoop::main()) : TunnelSession(loop) {}
    ~FakeTunnelSession() override { *alive_ = false; }

    struct SentMessage {
        MessageData message;
        bool wantsReply = false;
    };

    // ---- behaviour --------------------------------------------------------
    // When set, the next start (and every later one) is refused with it.
    std::optional<PlatformError> startRefusal;
    // When set, every send is refused with it.
    std::optional<PlatformError> sendRefusal;
    // A start goes to connecting at once and, in a later loop step, to
    // connected.
    bool connectOnStart = false;
    // When set, every message that wants a reply is answered with its
    // result, in a later loop step.
    std::function<std::optional<MessageData>(const MessageData&)> responder;

    // ---- what happened ----------------------------------------------------
    std::vector<ProviderStartOptions> starts;
    int stopCount = 0;
    std::vector<SentMessage> messages;

    // ---- driving ------------------------------------------------------------
    void setStatusForTesting(VpnStatus status) { setStatus(status); }
    // Answers the oldest waiting reply handler; false when none waits.
    bool reply(std::optional<MessageData> data);
    [[nodiscard]] std::size_t pendingReplyCount() const { return pendingReplies_.size(); }
    // The tunnel ends: disconnected, every waiting handler answered with no data.
    void endTunnel();

    // ---- TunnelSession ----------------------------------------------------
    [[nodiscard]] Result<void> startTunnel(const ProviderStartOptions& options) override;
    // Connecting, connected or reasserting: disconnecting now, then the
    // tunnel ends in a later loop step.
    void stopTunnel() override;
    [[nodiscard]] Result<void> sendProviderMessage(MessageData message, ProviderReplyHandler replyHandler) override;

private:
    std::deque<ProviderReplyHandler> pendingReplies_;
    // Lets posted steps notice that the session is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class FakeTunnelService : public TunnelService {
public:
    explicit FakeTunnelService(MainLoop& loop = MainLoop::main()) : loop_(loop) {}

    // Sessions made so far, by configuration identifier.
    std::map<std::string, std::shared_ptr<FakeTunnelSession>> sessions;
    std::vector<TunnelSessionTarget> targets;
    // When false, makeSession answers nullptr.
    bool canRun = true;
    // Applied to each new session before it is handed out.
    std::function<void(FakeTunnelSession&)> prepare;

    [[nodiscard]] std::shared_ptr<FakeTunnelSession> sessionFor(const std::string& identifier) const {
        auto it = sessions.find(identifier);
        return it == sessions.end() ? nullptr : it->second;
    }

    [[nodiscard]] std::shared_ptr<TunnelSession> makeSession(const TunnelSessionTarget& target) override;

private:
    MainLoop& loop_;
};

}  // namespace halvo
