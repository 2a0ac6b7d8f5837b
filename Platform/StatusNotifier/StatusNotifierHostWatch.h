#pragma once

// StatusNotifierHostWatch: whether anything on the session bus shows tray
// items. An item registered with org.kde.StatusNotifierWatcher is only seen
// when a host (a panel's tray) has registered with that watcher too: GNOME
// without its AppIndicator extension, or a bare window manager, may have
// neither. The watch follows the watcher's name, reads its
// IsStatusNotifierHostRegistered property, and reads it again on the
// watcher's StatusNotifierHostRegistered and StatusNotifierHostUnregistered
// signals. A watcher that cannot answer the property is taken to have a
// host: it is a panel's own.
//
// It runs on GLib's default main context, which its owner keeps running
// (GLibMainContextDriver, or a test stepping GLib); `kick` is called after
// work that needs the context to run soon. Main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;

namespace halvo {

class StatusNotifierHostWatch : public std::enable_shared_from_this<StatusNotifierHostWatch> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    struct Options {
        std::string busAddress;
        // Told each time the answer changes, and once with the first answer.
        std::function<void(bool hostPresent)> changed;
        std::function<void()> kick;
    };

    [[nodiscard]] static std::shared_ptr<StatusNotifierHostWatch> start(Options options);

    StatusNotifierHostWatch(Passkey, Options options);
    ~StatusNotifierHostWatch();
    StatusNotifierHostWatch(const StatusNotifierHostWatch&) = delete;
    StatusNotifierHostWatch& operator=(const StatusNotifierHostWatch&) = delete;

    // The last answer; none until the first.
    [[nodiscard]] std::optional<bool> hostPresent() const { return hostPresent_; }

    // For the GDBus callbacks.
    void connected(GDBusConnection* connection);
    void watcherAppeared();
    void watcherVanished();
    void readHost();
    void hostRead(std::optional<bool> registered, unsigned generation);

private:
    void report(bool present);
    void kick() const;

    Options options_;
    GCancellable* cancellable_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    unsigned nameWatching_ = 0;
    unsigned signalSubscription_ = 0;
    // Raised when the watcher goes, so that a read still under way for the
    // old one is ignored.
    unsigned generation_ = 0;
    bool watcherPresent_ = false;
    std::optional<bool> hostPresent_;
};

}  // namespace halvo
