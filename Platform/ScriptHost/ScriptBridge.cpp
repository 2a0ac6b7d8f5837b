/*
 * Carries messages between a page and the script host on the main loop. Incoming text is queued
 * within message and byte limits, drained a bounded batch per loop turn through an eventfd watch
 * or a posted callback, parsed, checked for call ids that only grow, and dispatched to module
 * calls or native-view changes. views_ and pageTags_ map page view tags to host view tags both
 * ways, and calls_ maps a host call to the page's call id until its promise settles. Answers and
 * events are batched into one delivery script per turn, and forgetPage resets all page state when
 * a new page loads.
 */
#include "Platform/ScriptHost/ScriptBridge.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <type_traits>
#include <variant>

#include "Platform/ScriptHost/EventEmitter.h"

namespace halvo {

namespace {
constexpr const char* kCallFailed = "call_failed";
}

std::shared_ptr<ScriptBridge> ScriptBridge::make(ScriptHost& host, std::shared_ptr<ScriptRootView> root,
                                                 std::weak_ptr<ScriptBridgeDelegate> delegate, MainLoop& loop) {
    // Built through make so the bridge already lives in a shared_ptr when it is handed to the host
    // as observer; Passkey keeps other code from constructing it directly.
    auto bridge = std::make_shared<ScriptBridge>(Passkey{}, host, std::move(root), std::move(delegate), loop);
    host.setObserver(bridge);
    return bridge;
}

ScriptBridge::ScriptBridge(Passkey, ScriptHost& host, std::shared_ptr<ScriptRootView> root,
                           std::weak_ptr<ScriptBridgeDelegate> delegate, MainLoop& loop)
    : host_(host), root_(std::move(root)), delegate_(std::move(delegate)), loop_(loop) {}

ScriptBridge::~ScriptBridge() = default;

void ScriptBridge::receive(std::string_view text) {
    auto parsed = bridge::parsePageMessage(text);
    if (!parsed) {
        refuse(parsed.error(), true);
        return;
    }
    if (auto* message = std::get_if<bridge::Call>(&*parsed)) {
        // Example: after call 7, ids 7 and 3 are both refused here.
        if (message->id <= lastCallId_) {
            // Its id was used before: any answer could settle another call.
            refuse({std::nullopt, "call " + std::to_string(message->id) + " reuses an id the page used before"}, false);
            return;
        }
        // Refused before lastCallId_ advances, so refuse() sees a new id, answers it, and records
        // it as used.
        if (callsInFlight() >= kMaxCallsInFlight) {
            refuse({message->id, "more than " + std::to_string(kMaxCallsInFlight) +
                                     " calls of the page are waiting for an answer"},
                   true);
            return;
        }
        lastCallId_ = message->id;
    }
    dispatch(*parsed);
}

bool ScriptBridge::canQueue() const {
    // The queue counts as full when either the message count or the byte total reaches its limit.
    return inbox_.size() < kMaxQueuedMessages && inboxBytes_ < kMaxQueuedBytes;
}

void ScriptBridge::queue(std::string text) {
    if (!canQueue()) {
        // Cheap while nothing more is told: a flood comes here by the million.
        if (toldRefusals_ <= kMaxToldRefusals)
            tell({std::nullopt, "the page posts faster than the bridge can act; " + std::to_string(inbox_.size()) +
                                    " messages are waiting, so one more is dropped unread"});
        return;
    }
    inboxBytes_ += text.size();
    inbox_.push_back(std::move(text));
    wakeLater();
}

void ScriptBridge::refuse(const bridge::Refusal& refusal, bool answer) {
    // Only a new id is answered: an older one may be a call still running,
    // or one already answered.
    if (answer && refusal.callId && *refusal.callId > lastCallId_) {
        lastCallId_ = *refusal.callId;
        send(bridge::rejectMessage(*refusal.callId, kCallFailed, "The call was refused: " + refusal.reason + ".",
                                   std::nullopt));
    }
    // The delegate is told even when the page gets no rejection.
    tell(refusal);
}

void ScriptBridge::tell(const bridge::Refusal& refusal) {
    if (toldRefusals_ > kMaxToldRefusals) return;
    auto d = delegate_.lock();
    if (!d) return;
    // With limit N, refusals 1 to N are told in full, refusal N+1 is replaced by one notice that
    // more are not told, and later ones return at the first check.
    if (++toldRefusals_ <= kMaxToldRefusals) {
        d->refusedMessage(refusal);
    } else {
        d->refusedMessage({std::nullopt, "further refused messages of this page are not told"});
    }
}

void ScriptBridge::wakeLater() {
    // wakeSet_ keeps one wake-up pending at a time; an empty inbox needs none.
    if (wakeSet_ || inbox_.empty()) return;
    std::weak_ptr<ScriptBridge> weak = weak_from_this();
    if (!wake_) {
        // The eventfd is created on first need and watched for readability; the weak pointer makes
        // a wake after the bridge is gone do nothing.
        wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake_) {
            wakeWatch_ = loop_.watchFd(wake_.get(), kFdReadable, [weak](std::uint32_t) {
                if (auto self = weak.lock()) self->woken();
            });
        }
    }
    wakeSet_ = true;
    if (wake_) {
        const std::uint64_t one = 1;
        // Adds 1 to the eventfd counter, which makes it readable and schedules woken.
        [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
        return;
    }
    // Without a descriptor the next batch is simply posted.
    loop_.post([weak] {
        if (auto self = weak.lock()) self->woken();
    });
}

void ScriptBridge::woken() {
    if (wake_) {
        std::uint64_t count = 0;
        // Reading resets the counter so the descriptor stops reporting readable until the next
        // write.
        [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
    }
    wakeSet_ = false;
    // At most kPageMessagesPerTurn messages per turn; the wakeLater after it schedules the rest,
    // so a long backlog is spread over several turns.
    runQueued(kPageMessagesPerTurn);
    wakeLater();
}

void ScriptBridge::runQueued(std::size_t limit) {
    // A message may load the page anew (forgetPage empties the inbox).
    for (std::size_t i = 0; i < limit && !inbox_.empty(); ++i) {
        // The message is taken out before receive runs, and the loop re-checks emptiness each
        // time, because receive may empty the inbox.
        const std::string text = std::move(inbox_.front());
        inbox_.pop_front();
        inboxBytes_ -= text.size();
        receive(text);
    }
}

void ScriptBridge::dispatch(bridge::PageMessage& message) {
    std::visit(
        [this](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, bridge::Call>) {
                call(m);
            } else if constexpr (std::is_same_v<M, bridge::CreateView>) {
                createView(m);
            } else if constexpr (std::is_same_v<M, bridge::UpdateView>) {
                updateView(m);
            } else if constexpr (std::is_same_v<M, bridge::Layout>) {
                layout(m);
            } else if constexpr (std::is_same_v<M, bridge::RemoveView>) {
                removeView(m.tag);
            } else if constexpr (std::is_same_v<M, bridge::Mounted>) {
                // Only the first Mounted is acted on while mounted_ is set.
                if (mounted_) return;
                mounted_ = true;
                if (root_) root_->childViewDidMount();
                if (auto d = delegate_.lock()) d->pageMounted();
            } else if constexpr (std::is_same_v<M, bridge::PageError>) {
                if (auto d = delegate_.lock()) d->pageError(m);
            } else if constexpr (std::is_same_v<M, bridge::Console>) {
                if (auto d = delegate_.lock()) d->pageConsole(m);
            }
        },
        message);
}

void ScriptBridge::call(const bridge::Call& message) {
    // On success invoke yields the host's id for this call, used as the key when its promise
    // settles.
    auto started = host_.invoke(message.module, message.method, message.args);
    if (!started) {
        send(bridge::rejectMessage(message.id, kCallFailed, started.error().description, std::nullopt));
        return;
    }
    // Methods without a promise never answer: nothing to wait for.
    auto module = host_.module(message.module);
    if (!module) return;
    auto method = module->methods().find(message.method);
    // The host call id is mapped to the page's id so promiseResolved and promiseRejected can
    // answer the right call.
    if (method != module->methods().end() && method->second.returnsPromise) calls_[*started] = message.id;
}

void ScriptBridge::createView(const bridge::CreateView& message) {
    if (views_.count(message.tag)) return;  // the page numbers each view once
    if (views_.size() >= kMaxViewsPerPage) {
        const std::string why = "the page already has " + std::to_string(kMaxViewsPerPage) + " native views";
        send(bridge::viewRefusedMessage(message.tag, "createView " + message.manager + " was refused: " + why + "."));
        tell({std::nullopt, "createView " + message.manager + ": " + why});
        return;
    }
    auto made = host_.createView(message.manager);
    if (!made) {
        send(bridge::viewRefusedMessage(message.tag, "createView " + message.manager + " was refused: " +
                                                         made.error().description));
        bridge::PageError error;
        error.message = "createView " + message.manager + ": " + made.error().description;
        // A host failure is reported to the delegate as a page error rather than as a refusal.
        if (auto d = delegate_.lock()) d->pageError(error);
        return;
    }
    // Both directions are stored: views_ serves page messages, and pageTags_ turns host view
    // events back into page tags.
    views_[message.tag] = *made;
    pageTags_[*made] = message.tag;
}

void ScriptBridge::updateView(const bridge::UpdateView& message) {
    auto it = views_.find(message.tag);
    if (it == views_.end()) return;
    auto updated = host_.updateView(it->second, message.props);
    if (!updated) {
        bridge::PageError error;
        error.message = "updateView: " + updated.error().description;
        if (auto d = delegate_.lock()) d->pageError(error);
    }
    // The delegate hears of the view even when the update failed, as long as the host still has
    // it.
    if (auto view = host_.view(it->second)) {
        if (auto d = delegate_.lock()) d->viewUpdated(*view);
    }
}

void ScriptBridge::layout(const bridge::Layout& message) {
    auto it = views_.find(message.tag);
    if (it == views_.end()) return;
    if (auto view = host_.view(it->second)) {
        if (auto d = delegate_.lock()) d->viewLayout(*view, message.rect);
    }
}

void ScriptBridge::removeView(std::int64_t pageTag) {
    auto it = views_.find(pageTag);
    if (it == views_.end()) return;
    // The host tag is copied before erase invalidates the iterator; the delegate sees the view
    // before the host removes it.
    const ScriptViewTag hostTag = it->second;
    views_.erase(it);
    pageTags_.erase(hostTag);
    if (auto view = host_.view(hostTag)) {
        if (auto d = delegate_.lock()) d->viewRemoved(*view);
    }
    host_.removeView(hostTag);
}

std::shared_ptr<ScriptView> ScriptBridge::view(std::int64_t pageTag) const {
    auto it = views_.find(pageTag);
    return it == views_.end() ? nullptr : host_.view(it->second);
}

void ScriptBridge::forgetPage() {
    // Clears everything tied to the old page, including queued input and unsent output, and lets
    // call ids start again from 0.
    calls_.clear();
    outgoing_.clear();
    inbox_.clear();
    inboxBytes_ = 0;
    lastCallId_ = 0;
    toldRefusals_ = 0;
    while (!views_.empty()) removeView(views_.begin()->first);
    // The old page's listeners are gone with it.
    for (const auto& name : host_.moduleNames()) {
        if (auto emitter = std::dynamic_pointer_cast<EventEmitter>(host_.module(name))) {
            if (emitter->listenerCount() > 0) emitter->removeListeners(emitter->listenerCount());
        }
    }
}

void ScriptBridge::pageWillLoad() { forgetPage(); }

void ScriptBridge::promiseResolved(ScriptCallId call, const ScriptValue& value) {
    auto it = calls_.find(call);
    // Calls already answered, or forgotten with their page, are ignored.
    if (it == calls_.end()) return;
    send(bridge::resolveMessage(it->second, value));
    calls_.erase(it);
}

void ScriptBridge::promiseRejected(ScriptCallId call, const std::string& code, const std::string& message,
                                   const std::optional<ScriptError>& error) {
    auto it = calls_.find(call);
    if (it == calls_.end()) return;
    send(bridge::rejectMessage(it->second, code, message, error));
    calls_.erase(it);
}

void ScriptBridge::deviceEvent(const std::string& name, const ScriptValue& body) {
    send(bridge::eventMessage(name, body));
}

void ScriptBridge::viewEvent(ScriptViewTag tag, const std::string& property, const ScriptValue& body) {
    auto it = pageTags_.find(tag);
    // Events of views the page no longer knows are dropped.
    if (it == pageTags_.end()) return;
    send(bridge::viewEventMessage(it->second, property, body));
}

void ScriptBridge::send(ScriptValue message) {
    outgoing_.push_back(std::move(message));
    // Only the first send of a turn posts a flush; later ones join the same batch.
    if (flushPosted_) return;
    flushPosted_ = true;
    std::weak_ptr<ScriptBridge> weak = weak_from_this();
    loop_.post([weak] {
        if (auto self = weak.lock()) self->flush();
    });
}

void ScriptBridge::flush() {
    // Cleared first so a send made while delivering posts a new flush.
    flushPosted_ = false;
    if (outgoing_.empty()) return;
    std::vector<ScriptValue> batch;
    batch.swap(outgoing_);
    if (auto d = delegate_.lock()) d->deliverToPage(bridge::pageDeliveryScript(batch));
}

}  // namespace halvo
