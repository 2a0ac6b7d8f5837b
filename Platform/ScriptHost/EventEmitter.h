#pragma once

// EventEmitter: a native module that sends events to the script's device
// event emitter. Events go out only while the script listens: the script
// adds listeners with the exported method addListener(eventName) and removes
// them with removeListeners(count). startObserving() runs when the count
// goes from 0 to 1, stopObserving() when it falls to 0 or below (the count
// then stays at 0), and at teardown while listeners remain. Main loop only.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/ScriptHost/NativeModule.h"

namespace halvo {

class EventEmitter : public NativeModule {
public:
    using EventDispatcher = std::function<void(const std::string& name, const ScriptValue& body)>;

    [[nodiscard]] virtual std::vector<std::string> supportedEvents() const = 0;

    // Sends the event when its name is supported and someone listens;
    // otherwise drops it. True when sent.
    bool sendEvent(const std::string& name, const ScriptValue& body);

    [[nodiscard]] std::int64_t listenerCount() const { return listenerCount_; }
    // What the exported methods do; an unsupported event name is refused.
    [[nodiscard]] bool addListener(const std::string& eventName);
    void removeListeners(std::int64_t count);

    void invalidate() override;

    // Set by the host; events go nowhere without it.
    void setEventDispatcher(EventDispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }

protected:
    EventEmitter();
    virtual void startObserving() {}
    virtual void stopObserving() {}

private:
    std::int64_t listenerCount_ = 0;
    EventDispatcher dispatcher_;
};

}  // namespace halvo
