/*
 * Mirrors a StatusBar's items into the desktop panel. start picks the bus address and builds the
 * tray, then attach subscribes to the bar and makes one StatusNotifierItem per item already in it.
 * Later bar changes arrive through itemChanged, which adds a panel item, drops one, or forwards
 * the change to it. A host watch is made only when a GLib driver exists for the loop, and it feeds
 * setShownToPerson. Callbacks that reach the tray hold it weakly, so late events after it is gone
 * do nothing, and sayUnavailable lets only the first problem reach the owner.
 */
#include "Platform/StatusNotifier/StatusNotifierTray.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "Platform/StatusNotifier/StatusNotifierHostWatch.h"
#include "Platform/StatusNotifier/StatusNotifierItem.h"
#include "Platform/WebKit/GLibMainContextDriver.h"

namespace halvo {

std::optional<std::string> StatusNotifierTray::sessionBusAddress() {
    // An empty DBUS_SESSION_BUS_ADDRESS counts as unset. A runtime folder must be an absolute path
    // to be used.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        const std::string socket = std::string(runtime) + "/bus";
        struct stat st {};
        // A path with a character the address syntax reserves would need
        // escaping; such a folder is not used.
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            socket.find_first_of(",;=%") == std::string::npos)
            return "unix:path=" + socket;
    }
    return std::nullopt;
}

std::shared_ptr<StatusNotifierTray> StatusNotifierTray::start(StatusBar& bar, MainLoop& loop, Options options) {
    // An address given in the options wins, and the environment is then not consulted at all.
    auto address = options.busAddress ? options.busAddress : sessionBusAddress();
    if (!address) {
        // The bar learns nobody can see its items before the owner hears why.
        bar.setShownToPerson(false);
        if (options.unavailable) options.unavailable("no session bus: the tray item is not shown");
        return nullptr;
    }
    options.busAddress = std::move(address);
    auto tray = std::make_shared<StatusNotifierTray>(Passkey{}, bar, loop, std::move(options));
    // attach runs only after make_shared, because weak_from_this inside the constructor would be
    // empty and every callback's weak pointer would never lock.
    tray->attach();
    return tray;
}

StatusNotifierTray::StatusNotifierTray(Passkey, StatusBar& bar, MainLoop& loop, Options options)
    : bar_(bar), loop_(loop), options_(std::move(options)), address_(*options_.busAddress) {}

StatusNotifierTray::~StatusNotifierTray() { bar_.removeObserver(observation_); }

void StatusNotifierTray::attach() {
    std::weak_ptr<StatusNotifierTray> weak = weak_from_this();
    // Whether a panel shows the items at all, for the bar's owner to know.
    if (auto driver = GLibMainContextDriver::forLoop(loop_)) {
        StatusNotifierHostWatch::Options watchOptions;
        watchOptions.busAddress = address_;
        watchOptions.changed = [weak](bool present) {
            if (auto self = weak.lock()) self->bar_.setShownToPerson(present);
        };
        // The watch keeps the driver, and with it GLib's stepping.
        watchOptions.kick = [driver] { driver->kick(); };
        hostWatch_ = StatusNotifierHostWatch::start(std::move(watchOptions));
    }
    // The tray subscribes first and only then walks the items already in the bar.
    observation_ = bar_.addObserver([weak](StatusItem& item, StatusItemChange change) {
        if (auto self = weak.lock()) self->itemChanged(item, change);
    });
    for (const auto& item : bar_.items()) add(*item);
}

void StatusNotifierTray::add(StatusItem& item) {
    std::shared_ptr<StatusItem> shared;
    // Finds the owning shared_ptr by address, since the observer hands over a plain reference. An
    // item no longer in the bar is skipped.
    for (const auto& candidate : bar_.items())
        if (candidate.get() == &item) shared = candidate;
    if (!shared) return;
    std::weak_ptr<StatusNotifierTray> weak = weak_from_this();
    StatusNotifierItem::Options options;
    options.busAddress = address_;
    options.availability = [weak](std::optional<std::string> problem) {
        auto self = weak.lock();
        // Only problems are passed on. A successful registration arrives as none and is ignored
        // here.
        if (self && problem) self->sayUnavailable(*problem + ": the tray item is not shown");
    };
    if (auto panelItem = StatusNotifierItem::make(std::move(shared), bar_, loop_, std::move(options)))
        items_.push_back(std::move(panelItem));
    else
        sayUnavailable("the GLib main context belongs to another thread: the tray item is not shown");
}

void StatusNotifierTray::itemChanged(StatusItem& item, StatusItemChange change) {
    if (change == StatusItemChange::added) return add(item);
    // The panel item is found by the identity of its status item. A change for an item that never
    // got one, for example because make failed, is dropped.
    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& panelItem) { return panelItem->item().get() == &item; });
    if (it == items_.end()) return;
    if (change == StatusItemChange::removed) {
        items_.erase(it);  // leaves the bus, and so the panel
        return;
    }
    (*it)->changed(change);
}

void StatusNotifierTray::sayUnavailable(const std::string& message) {
    // Only the first message is delivered. Later ones are dropped even when their reason differs.
    if (saidUnavailable_) return;
    saidUnavailable_ = true;
    if (options_.unavailable) options_.unavailable(message);
}

}  // namespace halvo
