/*
 * Stands in for a tunnel session and the service that makes it. Starts and stops change the status
 * at once, and the step that finishes each one is posted to the session's loop. That posted step
 * holds a copy of the shared alive flag, so it does nothing once the session is destroyed. Sent
 * messages are recorded. A reply handler is answered by the responder in a later loop step, or
 * queued for the test to answer with reply(). endTunnel answers every queued handler with no data.
 */
#include "Platform/NetworkExtension/tests/FakeTunnelSession.h"

#include "Platform/NetworkExtension/VpnError.h"

namespace halvo {

bool FakeTunnelSession::reply(std::optional<MessageData> data) {
    if (pendingReplies_.empty()) return false;
    // The handler is moved out and popped before it runs, so a handler that queues or answers
    // another reply sees a consistent queue.
    auto handler = std::move(pendingReplies_.front());
    pendingReplies_.pop_front();
    handler(std::move(data));
    return true;
}

void FakeTunnelSession::endTunnel() {
    setStatus(VpnStatus::disconnected);
    // The status is set first so the handlers already see disconnected; the loop stops when reply
    // finds the queue empty.
    while (reply(std::nullopt)) {
    }
}

Result<void> FakeTunnelSession::startTunnel(const ProviderStartOptions& options) {
    if (startRefusal) return failure(*startRefusal);
    const auto current = status();
    if (current != VpnStatus::disconnected && current != VpnStatus::invalid) {
        return failure(vpnError(VpnErrorCode::connectionFailed, "The tunnel is busy."));
    }
    starts.push_back(options);
    setStatus(VpnStatus::connecting);
    if (connectOnStart) {
        loop().post([this, alive = alive_] {
            // The status check drops this step if a stop or a test-set status came in before it
            // ran.
            if (*alive && status() == VpnStatus::connecting) setStatus(VpnStatus::connected);
        });
    }
    return {};
}

void FakeTunnelSession::stopTunnel() {
    ++stopCount;
    const auto current = status();
    if (current != VpnStatus::connecting && current != VpnStatus::connected && current != VpnStatus::reasserting) return;
    setStatus(VpnStatus::disconnecting);
    loop().post([this, alive = alive_] {
        if (*alive && status() == VpnStatus::disconnecting) endTunnel();
    });
}

Result<void> FakeTunnelSession::sendProviderMessage(MessageData message, ProviderReplyHandler replyHandler) {
    if (sendRefusal) return failure(*sendRefusal);
    messages.push_back({message, static_cast<bool>(replyHandler)});
    if (!replyHandler) return {};
    if (responder) {
        auto answer = responder(message);
        loop().post([handler = std::move(replyHandler), answer = std::move(answer)]() mutable {
            handler(std::move(answer));
        });
        return {};
    }
    pendingReplies_.push_back(std::move(replyHandler));
    return {};
}

std::shared_ptr<TunnelSession> FakeTunnelService::makeSession(const TunnelSessionTarget& target) {
    targets.push_back(target);
    // The target is recorded even when the session is refused.
    if (!canRun) return nullptr;
    auto session = std::make_shared<FakeTunnelSession>(loop_);
    if (prepare) prepare(*session);
    sessions[target.configurationIdentifier] = session;
    return session;
}

}  // namespace halvo
