#include "Platform/ScriptHost/ScriptBridge.h"

#include <type_traits>
#include <variant>

#include "Platform/ScriptHost/EventEmitter.h"

namespace halvo {

namespace {
constexpr const char* kCallFailed = "call_failed";
}

std::shared_ptr<ScriptBridge> ScriptBridge::make(ScriptHost& host, std::shared_ptr<ScriptRootView> root,
                                                 std::weak_ptr<ScriptBridgeDelegate> delegate, MainLoop& loop) {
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
        const auto& refusal = parsed.error();
        if (refusal.callId)
            send(bridge::rejectMessage(*refusal.callId, kCallFailed, "The call was refused: " + refusal.reason + ".",
                                       std::nullopt));
        if (auto d = delegate_.lock()) d->refusedMessage(refusal);
        return;
    }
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
        *parsed);
}

void ScriptBridge::call(const bridge::Call& message) {
    auto started = host_.invoke(message.module, message.method, message.args);
    if (!started) {
        send(bridge::rejectMessage(message.id, kCallFailed, started.error().description, std::nullopt));
        return;
    }
    // Methods without a promise never answer: nothing to wait for.
    auto module = host_.module(message.module);
    if (!module) return;
    auto method = module->methods().find(message.method);
    if (method != module->methods().end() && method->second.returnsPromise) calls_[*started] = message.id;
}

void ScriptBridge::createView(const bridge::CreateView& message) {
    if (views_.count(message.tag)) return;  // the page numbers each view once
    auto made = host_.createView(message.manager);
    if (!made) {
        bridge::PageError error;
        error.message = "createView " + message.manager + ": " + made.error().description;
        if (auto d = delegate_.lock()) d->pageError(error);
        return;
    }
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
    calls_.clear();
    outgoing_.clear();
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
    if (it == pageTags_.end()) return;
    send(bridge::viewEventMessage(it->second, property, body));
}

void ScriptBridge::send(ScriptValue message) {
    outgoing_.push_back(std::move(message));
    if (flushPosted_) return;
    flushPosted_ = true;
    std::weak_ptr<ScriptBridge> weak = weak_from_this();
    loop_.post([weak] {
        if (auto self = weak.lock()) self->flush();
    });
}

void ScriptBridge::flush() {
    flushPosted_ = false;
    if (outgoing_.empty()) return;
    std::vector<ScriptValue> batch;
    batch.swap(outgoing_);
    if (auto d = delegate_.lock()) d->deliverToPage(bridge::pageDeliveryScript(batch));
}

}  // namespace halvo
