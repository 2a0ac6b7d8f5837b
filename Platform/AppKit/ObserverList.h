#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/Foundation/NotificationCenter.h"

namespace halvo {

// Callbacks that watch one model object. Safe against callbacks that add or
// remove observers while being notified: a removed observer is not called
// afterwards, an added one first hears the next change. Main thread.
template <class... Args>
class ObserverList {
public:
    using Callback = std::function<void(Args...)>;

    [[nodiscard]] ObserverToken add(Callback callback) {
        auto entry = std::make_shared<Entry>(Entry{ObserverToken{next_++}, std::move(callback), false});
        entries_.push_back(entry);
        return entry->token;
    }

    void remove(ObserverToken token) {
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->token == token; });
        if (it == entries_.end()) return;
        (*it)->removed = true;
        entries_.erase(it);
    }

    void notify(Args... args) const {
        if (entries_.empty()) return;
        const auto snapshot = entries_;
        for (const auto& entry : snapshot)
            if (!entry->removed) entry->callback(args...);
    }

    [[nodiscard]] std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        ObserverToken token;
        Callback callback;
        bool removed;
    };
    std::vector<std::shared_ptr<Entry>> entries_;
    std::uint64_t next_ = 1;
};

}  // namespace halvo
