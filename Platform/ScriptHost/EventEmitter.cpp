/*
 * Counts the script's listeners through the two exported methods, starting observation on the
 * first and stopping it on the last, and forwards events through the host's dispatcher only when
 * the name is supported and someone listens.
 */
#include "Platform/ScriptHost/EventEmitter.h"

#include <algorithm>

namespace halvo {

EventEmitter::EventEmitter() {
    // The script gets no answer, so refused event names are dropped silently.
    exportMethod("addListener", {ScriptArgumentType::string},
                 [this](const ScriptArgumentList& args) { (void)addListener(args[0].get<std::string>()); });
    exportMethod("removeListeners", {ScriptArgumentType::int64},
                 [this](const ScriptArgumentList& args) { removeListeners(args[0].get<std::int64_t>()); });
}

bool EventEmitter::sendEvent(const std::string& name, const ScriptValue& body) {
    const auto events = supportedEvents();
    if (std::find(events.begin(), events.end(), name) == events.end()) return false;
    if (listenerCount_ <= 0 || !dispatcher_) return false;
    dispatcher_(name, body);
    return true;
}

bool EventEmitter::addListener(const std::string& eventName) {
    const auto events = supportedEvents();
    if (std::find(events.begin(), events.end(), eventName) == events.end()) return false;
    if (++listenerCount_ == 1) startObserving();
    return true;
}

void EventEmitter::removeListeners(std::int64_t count) {
    if (count <= 0 || listenerCount_ == 0) return;
    // Compare before subtracting: a huge count must not overflow.
    listenerCount_ = count >= listenerCount_ ? 0 : listenerCount_ - count;
    // Example: with 3 listeners, count 5 gives 0 and stops observing; count 2 gives 1 and keeps
    // observing.
    if (listenerCount_ == 0) stopObserving();
}

void EventEmitter::invalidate() {
    if (listenerCount_ > 0) {
        listenerCount_ = 0;
        stopObserving();
    }
    // Clearing the dispatcher makes every later sendEvent return false.
    dispatcher_ = nullptr;
}

}  // namespace halvo
