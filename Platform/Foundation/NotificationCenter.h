#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo {

// One posted notification. `object` is an identity only (the sender, a window
// or a view); the centre never dereferences it.
struct Notification {
    std::string name;
    const void* object = nullptr;
    nlohmann::json userInfo;  // null when the poster gave none
};

// Identifies one registration; 0 is never handed out.
struct ObserverToken {
    std::uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
    friend bool operator==(const ObserverToken&, const ObserverToken&) = default;
};

// In-process broadcast of named notifications.
//
// Delivery is synchronous on the posting thread, in registration order. The
// registry may be changed from any thread and from inside an observer: an
// observer removed during a post (by itself or by another observer) is not
// called afterwards, and one added during a post first hears the next post.
class NotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>;

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process-wide centre; lives until the process ends.
    static NotificationCenter& defaultCenter();

    // Registers `callback` for notifications named `name` (any name when
    // nullopt) whose object is `object` (any object when nullptr).
    [[nodiscard]] ObserverToken addObserver(std::optional<std::string> name, const void* object, Callback callback);
    // Removes one registration; unknown or already removed tokens are ignored.
    void removeObserver(ObserverToken token);

    void post(const std::string& name, const void* object = nullptr, nlohmann::json userInfo = nullptr);

    [[nodiscard]] std::size_t observerCount() const;

private:
    struct Entry {
        ObserverToken token;
        std::optional<std::string> name;
        const void* object = nullptr;
        Callback callback;
        bool removed = false;  // GUARDED_BY(mutex_)
    };

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;  // GUARDED_BY(mutex_)
    std::uint64_t nextID_ = 1;                     // GUARDED_BY(mutex_)
};

// Removes its registration when destroyed; movable, not copyable.
class ScopedObservation {
public:
    ScopedObservation() = default;
    ScopedObservation(NotificationCenter& center, ObserverToken token) : center_(&center), token_(token) {}
    ScopedObservation(ScopedObservation&& other) noexcept { *this = std::move(other); }
    ScopedObservation& operator=(ScopedObservation&& other) noexcept;
    ScopedObservation(const ScopedObservation&) = delete;
    ScopedObservation& operator=(const ScopedObservation&) = delete;
    ~ScopedObservation() { reset(); }

    void reset();
    [[nodiscard]] ObserverToken token() const { return token_; }

private:
    NotificationCenter* center_ = nullptr;
    ObserverToken token_;
};

}  // namespace halvo
