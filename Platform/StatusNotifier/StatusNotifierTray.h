#pragma once

// StatusNotifierTray: shows the items of a StatusBar (the in-memory status
// bar the application's code talks to) in the desktop's panel, one
// StatusNotifierItem per status item, for as long as the item is in the bar
// and this object lives. The status bar stays the one interface of the
// application's code; this is the real panel behind it.
//
// When there is no session bus, or no StatusNotifierWatcher on it (no panel
// that shows such items), it says so once through `unavailable` and goes on
// without the panel item; a watcher that appears later still gets the item.
//
// It also tells the bar whether a person can see its items
// (StatusBar::setShownToPerson): not without a session bus, and otherwise
// as long as a tray host is registered with the watcher
// (StatusNotifierHostWatch.h).
//
// Main thread; needs a real MainLoop (GLib keeps real time).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/StatusBar.h"
#include "Platform/Runtime/MainLoop.h"

namespace halvo {

class StatusNotifierHostWatch;
class StatusNotifierItem;

class StatusNotifierTray : public std::enable_shared_from_this<StatusNotifierTray> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    struct Options {
        // The bus to use; none: the session bus (sessionBusAddress()).
        std::optional<std::string> busAddress;
        // Said once, with why no panel item is shown.
        std::function<void(const std::string& message)> unavailable;
    };

    // The session bus's address: $DBUS_SESSION_BUS_ADDRESS, else the
    // per-user socket $XDG_RUNTIME_DIR/bus when it exists; none otherwise
    // (no bus is started for us).
    [[nodiscard]] static std::optional<std::string> sessionBusAddress();

    // Starts showing `bar`'s items. Without a bus it says so and answers
    // none; also none when the GLib default context belongs to another thread.
    [[nodiscard]] static std::shared_ptr<StatusNotifierTray> start(StatusBar& bar, MainLoop& loop, Options options);

    StatusNotifierTray(Passkey, StatusBar& bar, MainLoop& loop, Options options);
    ~StatusNotifierTray();
    StatusNotifierTray(const StatusNotifierTray&) = delete;
    StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

    // The panel items, in the order their status items were added.
    [[nodiscard]] const std::vector<std::shared_ptr<StatusNotifierItem>>& items() const { return items_; }

private:
    void attach();
    void add(StatusItem& item);
    void itemChanged(StatusItem& item, StatusItemChange change);
    void sayUnavailable(const std::string& message);

    StatusBar& bar_;
    MainLoop& loop_;
    Options options_;
    std::string address_;
    ObserverToken observation_{};
    std::vector<std::shared_ptr<StatusNotifierItem>> items_;
    std::shared_ptr<StatusNotifierHostWatch> hostWatch_;
    bool saidUnavailable_ = false;
};

}  // namespace halvo
