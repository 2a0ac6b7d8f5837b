/*
 * Runs a tunnel through an extension: either a child process this session launches or a connection
 * to the tunnel service, both spoken to through one ExtensionChannel. Requests are encoded as
 * frames and sent, and the extension's frames come back through onFrame, which decodes them and
 * has handle update the flags awaitingStartDone_, pendingStopDones_, tunnelUp_, reasserting_ and
 * lost_. refreshStatus derives the public status from those flags after each change. A decode
 * error, a protocol violation, a stop that is not answered in time, the channel ending or the
 * process exiting all go through lose, which resets every flag and answers each waiting reply
 * handler with nothing.
 */
#include "Platform/NetworkExtension/ExtensionProcessSession.h"

#include "Platform/NetworkExtension/ProviderStopReason.h"
#include "Platform/NetworkExtension/TunnelServiceAdmission.h"
#include "Platform/NetworkExtension/TunnelServiceNotice.h"
#include "Platform/NetworkExtension/VpnError.h"

namespace halvo {
namespace {

// After the extension exited, how long its socket may still deliver what it
// wrote before the end of the stream is taken for granted.
constexpr std::chrono::milliseconds kDrainAfterExit{200};

// Builds a protocol-violation error, e.g. "The tunnel extension finished a start nobody made."
PlatformError violation(std::string what) {
    return extensionChannelError(kExtensionProtocolViolation, "The tunnel extension " + std::move(what) + ".");
}

}  // namespace

// The session must be owned by a shared_ptr: callbacks capture weak_from_this(), and without that
// owner their lock() would always come back empty and no event would arrive.
std::shared_ptr<ExtensionProcessSession> ExtensionProcessSession::make(Options options) {
    return std::shared_ptr<ExtensionProcessSession>(new ExtensionProcessSession(std::move(options)));
}

// Runs on the given loop, or on the main loop when none is given.
ExtensionProcessSession::ExtensionProcessSession(Options options)
    : TunnelSession(options.loop ? *options.loop : MainLoop::main()), options_(std::move(options)) {}

// Timers and the exit watch are cancelled first, so none of them fires while the session is torn
// down.
ExtensionProcessSession::~ExtensionProcessSession() {
    exitWatch_.cancel();
    if (stopTimer_) stopTimer_->cancel();
    if (reapTimer_) reapTimer_->cancel();
    // Closing our end tells the extension to stop its provider and exit.
    if (channel_) channel_->close();
    channel_.reset();
    // Moving the map out before calling the handlers means a handler that sends a new message adds
    // to an empty map, not to the one being walked.
    auto waiting = std::move(replies_);
    replies_.clear();
    for (auto& [id, handler] : waiting) {
        if (handler) handler(std::nullopt);
    }
    // Gives the extension up to exitGrace to exit after the close, then kills and reaps it.
    if (process_) process_->finish(options_.exitGrace);
}

std::optional<pid_t> ExtensionProcessSession::processID() const {
    // Also none in service mode, where no process is ever launched.
    if (!process_ || process_->reaped()) return std::nullopt;
    return process_->pid();
}

// ---- requests --------------------------------------------------------------------

Result<void> ExtensionProcessSession::startTunnel(const ProviderStartOptions& options) {
    const VpnStatus current = status();
    // A start is accepted only from disconnected, invalid or failed. Starting, up, reasserting and
    // stopping are refused.
    if (current != VpnStatus::disconnected && current != VpnStatus::invalid && current != VpnStatus::failed)
        return failure(vpnError(VpnErrorCode::connectionFailed, "The tunnel is busy."));
    // Encoding comes before ensureExtension, so options too large for a frame never launch a
    // process.
    auto frame = encodeFrame(AppToExtensionMessage{StartTunnelRequest{options}});
    if (!frame) return failure(vpnError(VpnErrorCode::configurationInvalid, "The start options are too large."));
    if (auto ready = ensureExtension(); !ready) return ready;
    if (!channel_->send(std::move(*frame)))
        return failure(vpnError(VpnErrorCode::connectionFailed, "The tunnel extension is not reachable."));
    // The flags change only once the frame is sent, so a failed send leaves the old state and
    // status in place.
    awaitingStartDone_ = true;
    lost_ = false;
    tunnelUp_ = false;
    reasserting_ = false;
    lastError_.reset();
    refreshStatus();
    return {};
}

void ExtensionProcessSession::stopTunnel() {
    // A lost tunnel is down already: the stop only takes note.
    if (lost_) {
        lost_ = false;
        refreshStatus();
        return;
    }
    // Only a tunnel that is starting or up, and not already stopping.
    if (pendingStopDones_ > 0 || !(awaitingStartDone_ || tunnelUp_)) return;
    // With no channel, or when the send fails, nothing changes.
    if (!channel_ || !channel_->send(*encodeFrame(AppToExtensionMessage{
                         StopTunnelRequest{rawValue(ProviderStopReason::userInitiated)}})))
        return;
    tunnelUp_ = false;
    reasserting_ = false;
    noteStopPending();
    refreshStatus();
}

Result<void> ExtensionProcessSession::sendProviderMessage(MessageData message, ProviderReplyHandler replyHandler) {
    if (!channel_ || !channel_->isOpen())
        return failure(vpnError(VpnErrorCode::connectionFailed, "The tunnel extension is not running."));
    // The id is used up even when encoding or sending fails.
    const std::uint64_t id = nextMessageID_++;
    const bool wantsReply = static_cast<bool>(replyHandler);
    auto frame = encodeFrame(AppToExtensionMessage{ProviderMessageRequest{id, wantsReply, std::move(message)}});
    if (!frame) return failure(vpnError(VpnErrorCode::configurationInvalid, "The message is too large."));
    if (!channel_->send(std::move(*frame)))
        return failure(vpnError(VpnErrorCode::connectionFailed, "The tunnel extension is not reachable."));
    // The handler is kept only after a successful send. A message sent without a handler registers
    // nothing, so a reply to it counts as a violation.
    if (wantsReply) replies_.emplace(id, std::move(replyHandler));
    return {};
}

// ---- the extension process -------------------------------------------------------

Result<void> ExtensionProcessSession::connectToService() {
    auto socket = connectToTunnelService(*options_.serviceSocket);
    // A refused connection posts a notice with the service's reason code and message before the
    // start fails.
    if (!socket) {
        const auto& why = socket.error();
        postTunnelServiceNotice(why.reason, why.message);
        return failure(vpnError(VpnErrorCode::connectionFailed, why.message));
    }
    openChannel(std::move(*socket));
    return {};
}

void ExtensionProcessSession::openChannel(UniqueFd socket) {
    // Weak captures: once the session is destroyed, frames and channel ends are dropped.
    std::weak_ptr<ExtensionProcessSession> weak = weak_from_this();
    channel_ = ExtensionChannel::open(
        loop(), std::move(socket),
        [weak](std::span<const std::uint8_t> body) {
            if (auto self = weak.lock()) self->onFrame(body);
        },
        [weak](std::optional<PlatformError> error) {
            if (auto self = weak.lock()) self->lose(std::move(error));
        });
}

Result<void> ExtensionProcessSession::ensureExtension() {
    if (channel_ && channel_->isOpen()) return {};
    // Service mode never launches a process; it only connects again.
    if (options_.serviceSocket) return connectToService();
    // An earlier extension that was lost but not reaped yet: it was killed
    // already, so this does not wait.
    exitWatch_.cancel();
    if (process_) process_->finish(std::chrono::milliseconds(0));
    process_.reset();

    auto launched = ExtensionProcess::launch(options_.launch);
    if (!launched) return failure(vpnError(VpnErrorCode::connectionFailed, launched.error().description));
    process_.emplace(std::move(*launched));

    std::weak_ptr<ExtensionProcessSession> weak = weak_from_this();
    openChannel(process_->takeSocket());
    // The pidfd becomes readable when the child exits, and onProcessEvent then reaps it.
    exitWatch_ = loop().watchFd(process_->pidfd(), kFdReadable, [weak](std::uint32_t) {
        if (auto self = weak.lock()) self->onProcessEvent();
    });
    return {};
}

void ExtensionProcessSession::onProcessEvent() {
    // Not exited yet: the watch stays in place for the next event.
    if (!process_ || !process_->reapIfExited()) return;
    exitWatch_.cancel();
    process_.reset();
    // A closed or missing channel means lose has already run, so there is nothing left to drain.
    if (!channel_ || !channel_->isOpen()) return;
    // What the extension wrote before it exited is still in the socket and
    // ends with the end of the stream; give that a moment to arrive.
    std::weak_ptr<ExtensionProcessSession> weak = weak_from_this();
    // If the stream ends within 200 ms, lose runs from the channel and resets channel_, so this
    // timer then does nothing.
    reapTimer_ = loop().postAfter(kDrainAfterExit, [weak] {
        auto self = weak.lock();
        if (self && self->channel_)
            self->lose(extensionChannelError(kExtensionProcessFailure, "The tunnel extension exited."));
    });
}

void ExtensionProcessSession::lose(std::optional<PlatformError> error) {
    // Read before the flags are reset below. For example, tunnelUp_ true with no stop pending
    // gives lost_ true and the status failed; with a stop pending, lost_ is false and the status
    // becomes disconnected.
    const bool wasActive = awaitingStartDone_ || tunnelUp_;
    // Up, and nobody asked it to stop: the tunnel failed, it was not
    // disconnected.
    lost_ = tunnelUp_ && pendingStopDones_ == 0;
    if (channel_) channel_->close();
    channel_.reset();
    // Reaped through the exit watch.
    if (process_) process_->kill();
    if (stopTimer_) stopTimer_->cancel();
    if (reapTimer_) reapTimer_->cancel();
    stopTimer_.reset();
    reapTimer_.reset();
    awaitingStartDone_ = false;
    pendingStopDones_ = 0;
    tunnelUp_ = false;
    reasserting_ = false;
    settings_.reset();
    // An error is recorded only when a tunnel was starting or up. An end with no error, such as
    // the stream closing, gets a generic one.
    if (wasActive) {
        lastError_ = error ? *error
                           : extensionChannelError(kExtensionProcessFailure, "The tunnel extension ended.");
    }
    refreshStatus();
    auto waiting = std::move(replies_);
    replies_.clear();
    // Handlers get nullopt, the same value as a reply that came without data.
    for (auto& [id, handler] : waiting) {
        if (handler) handler(std::nullopt);
    }
}

void ExtensionProcessSession::noteStopPending() {
    // One timer covers every pending stop: only the first starts it, and it is cancelled when the
    // count is back to zero.
    if (pendingStopDones_++ > 0) return;
    std::weak_ptr<ExtensionProcessSession> weak = weak_from_this();
    stopTimer_ = loop().postAfter(options_.stopAnswerTimeout, [weak] {
        if (auto self = weak.lock()) self->stopAnswerTimedOut();
    });
}

void ExtensionProcessSession::stopAnswerTimedOut() {
    // Guards against a timer that fires after every stop was already answered.
    if (pendingStopDones_ == 0) return;
    lose(extensionChannelError(kExtensionProcessFailure, "The tunnel extension did not finish stopping in time."));
}

// ---- what the extension says -----------------------------------------------------

void ExtensionProcessSession::onFrame(std::span<const std::uint8_t> body) {
    auto message = decodeExtensionToApp(body);
    if (!message) {
        // A frame that does not decode ends the session.
        lose(message.error());
        return;
    }
    handle(*message);
}

void ExtensionProcessSession::handle(const ExtensionToAppMessage& message) {
    if (const auto* m = std::get_if<StartTunnelDone>(&message)) {
        if (!awaitingStartDone_) return lose(violation("finished a start nobody made"));
        awaitingStartDone_ = false;
        if (m->error) {
            lastError_ = m->error;
            // A start refused in the tunnel-service domain also posts a busy notice.
            if (m->error->domain == kTunnelServiceErrorDomain) postTunnelServiceNotice("busy", m->error->description);
        } else if (pendingStopDones_ == 0) {
            tunnelUp_ = true;
        }
    } else if (std::holds_alternative<StopTunnelDone>(message)) {
        if (pendingStopDones_ == 0) return lose(violation("finished a stop nobody made"));
        if (--pendingStopDones_ == 0 && stopTimer_) {
            stopTimer_->cancel();
            stopTimer_.reset();
        }
    } else if (const auto* m = std::get_if<ProviderMessageReply>(&message)) {
        auto it = replies_.find(m->id);
        if (it == replies_.end()) return lose(violation("answered a message that wants no answer"));
        auto handler = std::move(it->second);
        replies_.erase(it);
        handler(m->data);
        // Returns without refreshStatus, because a reply changes no flag.
        return;
    } else if (const auto* m = std::get_if<TunnelCancelled>(&message)) {
        // The extension stops its provider after a cancel and reports that
        // stop as done, like one we asked for.
        if (awaitingStartDone_ || tunnelUp_) lastError_ = m->error;
        tunnelUp_ = false;
        reasserting_ = false;
        noteStopPending();
    } else if (const auto* m = std::get_if<ReassertingChanged>(&message)) {
        reasserting_ = m->reasserting;
    } else if (const auto* m = std::get_if<NetworkSettingsChanged>(&message)) {
        settings_ = m->settings;
    } else if (const auto* m = std::get_if<ServiceGreeting>(&message)) {
        // A refused peer is told why through a notice, and the session ends with a refusal error.
        if (!m->admitted) {
            postTunnelServiceNotice(m->reason, m->message);
            return lose(ProviderError{kTunnelServiceErrorDomain, kTunnelServiceRefused, m->message});
        }
        if (m->busy) {
            postTunnelServiceNotice("busy", "Another tunnel is running on this machine: HalvoVPN cannot start one "
                                            "until it ends.");
        }
    }
    refreshStatus();
}

void ExtensionProcessSession::refreshStatus() {
    VpnStatus next = VpnStatus::disconnected;
    // Order of precedence: failed, then disconnecting, connecting, and finally up or reasserting.
    if (lost_) {
        next = VpnStatus::failed;
    } else if (pendingStopDones_ > 0) {
        next = VpnStatus::disconnecting;
    } else if (awaitingStartDone_) {
        next = VpnStatus::connecting;
    } else if (tunnelUp_) {
        next = reasserting_ ? VpnStatus::reasserting : VpnStatus::connected;
    }
    // A service connection carries one session: it goes when the session
    // has ended and nothing more is owed.
    if (options_.serviceSocket && next == VpnStatus::disconnected && channel_ && replies_.empty()) {
        channel_->close();
        channel_.reset();
    }
    setStatus(next);
}

}  // namespace halvo
