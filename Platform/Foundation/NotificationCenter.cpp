/*
 * Keeps a mutex-guarded list of shared entries, each pairing a token with an optional name filter,
 * an object filter and a callback. addObserver hands out increasing ids under the lock.
 * removeObserver flags an entry as removed and drops it from the list. post copies the matching
 * entries under the lock, then calls each one outside it, rechecking the removed flag before every
 * call. ScopedObservation ties one token to its own lifetime by calling removeObserver from
 * reset().
 */
#include "Platform/Foundation/NotificationCenter.h"

#include <algorithm>

namespace halvo {

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: observers may be removed from static destructors.
    static auto* center = new NotificationCenter;
    return *center;
}

ObserverToken NotificationCenter::addObserver(std::optional<std::string> name, const void* object, Callback callback) {
    auto entry = std::make_shared<Entry>();
    entry->name = std::move(name);
    entry->object = object;
    entry->callback = std::move(callback);
    std::lock_guard lock(mutex_);
    // Ids come from nextID_, which starts at 1, so the first token is {1} and the empty token {0}
    // is never issued; taking the id inside the lock keeps ids unique across threads.
    entry->token = ObserverToken{nextID_++};
    entries_.push_back(entry);
    return entry->token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
    // The empty token can match no entry, so it returns without locking.
    if (!token) return;
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->token == token; });
    if (it == entries_.end()) return;
    // A post in progress may still hold the entry: the flag stops it there.
    (*it)->removed = true;
    entries_.erase(it);
}

void NotificationCenter::post(const std::string& name, const void* object, nlohmann::json userInfo) {
    // The snapshot holds shared_ptr copies, so an entry erased during delivery stays alive until
    // this loop is done with it.
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            // A nullopt name matches any post; an entry named "a" is skipped by a post of "b".
            if (entry->name && *entry->name != name) continue;
            if (entry->object && entry->object != object) continue;
            matching.push_back(entry);
        }
    }
    const Notification notification{name, object, std::move(userInfo)};
    // Callbacks run without the lock so that they may post, add and remove.
    for (const auto& entry : matching) {
        {
            std::lock_guard lock(mutex_);
            // removeObserver sets this flag under the same lock, so an entry removed by an earlier
            // callback in this loop is skipped here.
            if (entry->removed) continue;
        }
        entry->callback(notification);
    }
}

std::size_t NotificationCenter::observerCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Releases this object's own registration first, then takes over the other's; the source is left
// empty so its destructor removes nothing.
ScopedObservation& ScopedObservation::operator=(ScopedObservation&& other) noexcept {
    if (this != &other) {
        reset();
        center_ = other.center_;
        token_ = other.token_;
        other.center_ = nullptr;
        other.token_ = {};
    }
    return *this;
}

void ScopedObservation::reset() {
    // Needs both a centre and a token, so a default-constructed or moved-from object removes
    // nothing.
    if (center_ && token_) center_->removeObserver(token_);
    center_ = nullptr;
    token_ = {};
}

}  // namespace halvo
