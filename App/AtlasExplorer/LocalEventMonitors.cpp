/*
 * Keeps the list of monitors and dispatches each event over a copy of it, so handlers may add or
 * remove monitors in the middle of a dispatch.
 */
#include "App/AtlasExplorer/LocalEventMonitors.h"

#include <algorithm>

namespace halvo {

LocalEventMonitors& LocalEventMonitors::shared() {
    // Never deleted, so it stays valid through static destruction.
    static auto* monitors = new LocalEventMonitors();
    return *monitors;
}

ObserverToken LocalEventMonitors::add(std::uint64_t mask, Handler handler) {
    // Tokens count up from 1 and are never reused.
    auto entry = std::make_shared<Entry>(Entry{ObserverToken{next_++}, mask, std::move(handler), false});
    entries_.push_back(entry);
    return entry->token;
}

void LocalEventMonitors::remove(ObserverToken token) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->token == token; });
    if (it == entries_.end()) return;
    (*it)->removed = true;
    entries_.erase(it);
}

std::uint64_t LocalEventMonitors::maskOf(ObserverToken token) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->token == token; });
    return it == entries_.end() ? 0 : (*it)->mask;
}

bool LocalEventMonitors::dispatch(const InputEvent& event) {
    const auto bit = eventMask(event.type);
    // Copies the shared pointers: monitors added during the loop first see the next event.
    const auto snapshot = entries_;
    for (const auto& entry : snapshot) {
        if (entry->removed || (entry->mask & bit) == 0) continue;
        // A handler may remove its own monitor; keep it alive for the call.
        const auto handler = entry->handler;
        if (handler(event)) return false;
    }
    return true;
}

}  // namespace halvo
