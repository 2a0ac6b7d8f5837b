/*
 * Reports through Options::changed whether a tray host is registered with the
 * StatusNotifierWatcher, on a bus connection the watch opens itself. start() builds the watch in a
 * shared_ptr and opens the connection asynchronously. connected() then subscribes to the watcher's
 * host signals and watches its name, and each appearance or signal calls readHost(), which reads
 * IsStatusNotifierHostRegistered asynchronously. Answers come back through weak pointers, so a
 * watch destroyed meanwhile is never touched, and generation_ drops answers meant for a watcher
 * that has since vanished. A missing bus or a missing watcher reports false.
 */
#include "Platform/StatusNotifier/StatusNotifierHostWatch.h"

#include <gio/gio.h>

#include <string_view>

#include "Platform/StatusNotifier/StatusNotifierItem.h"

namespace halvo {

namespace {

using WeakWatch = std::weak_ptr<StatusNotifierHostWatch>;

// Heap-allocated per read and owned by onHostRead from then on. The generation is the watch's
// generation_ when the read was sent.
struct PendingRead {
    WeakWatch watch;
    unsigned generation;
};

// Always frees the WeakWatch it was given. A failed connection that was not cancelled still
// reaches connected() as null, so the watch reports false.
void onConnected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WeakWatch> weak(static_cast<WeakWatch*>(data));
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    auto self = weak->lock();
    // connected() takes its own reference, so the one returned by _finish is dropped below in
    // every case.
    if (self && !cancelled) self->connected(connection);
    if (connection) {
        // No watch is left to use the new connection, so it is closed instead of left open.
        if (!self || cancelled) g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
        g_object_unref(connection);
    }
}

// An error other than cancellation, or a reply that is not a boolean, leaves `registered` empty.
// hostRead() then counts it as a host being present.
void onHostRead(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingRead> pending(static_cast<PendingRead*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    std::optional<bool> registered;
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) registered = g_variant_get_boolean(value);
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    // Cancellation comes only from the destructor, so the watch is gone and nothing is reported.
    if (cancelled) return;
    if (auto self = pending->watch.lock()) self->hostRead(registered, pending->generation);
}

}  // namespace

// The WeakWatch handed to GLib lets onConnected find out whether the watch still exists when the
// answer arrives.
std::shared_ptr<StatusNotifierHostWatch> StatusNotifierHostWatch::start(Options options) {
    auto self = std::make_shared<StatusNotifierHostWatch>(Passkey{}, std::move(options));
    g_dbus_connection_new_for_address(
        self->options_.busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, self->cancellable_, onConnected, new WeakWatch(self));
    // The connection attempt needs the main context to run.
    self->kick();
    return self;
}

StatusNotifierHostWatch::StatusNotifierHostWatch(Passkey, Options options)
    : options_(std::move(options)), cancellable_(g_cancellable_new()) {}

// The signal and name callbacks hold the raw `this`, so they are removed here before the object is
// freed. Cancelling first makes every pending call finish as cancelled.
StatusNotifierHostWatch::~StatusNotifierHostWatch() {
    g_cancellable_cancel(cancellable_);
    if (nameWatching_) g_bus_unwatch_name(nameWatching_);
    if (connection_) {
        if (signalSubscription_) g_dbus_connection_signal_unsubscribe(connection_, signalSubscription_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    g_object_unref(cancellable_);
    // Lets the context run the unwatching and closing started above.
    kick();
}

void StatusNotifierHostWatch::kick() const {
    if (options_.kick) options_.kick();
}

// The first answer is always passed on; after that, only changes are. Example: reports of true,
// true, false call `changed` with true and then false.
void StatusNotifierHostWatch::report(bool present) {
    const bool first = !hostPresent_;
    if (!first && *hostPresent_ == present) return;
    hostPresent_ = present;
    if (options_.changed) options_.changed(present);
}

void StatusNotifierHostWatch::connected(GDBusConnection* connection) {
    if (!connection) {
        report(false);  // no bus: nothing shows tray items
        return;
    }
    connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    // Matches any member sent by the watcher's name on its object path. The lambda keeps only the
    // two host signals and answers each by reading the property again.
    signalSubscription_ = g_dbus_connection_signal_subscribe(
        connection_, kStatusNotifierWatcherName, kStatusNotifierWatcherName, nullptr, "/StatusNotifierWatcher", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*, gpointer self) {
            const std::string_view name(member);
            if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
                static_cast<StatusNotifierHostWatch*>(self)->readHost();
        },
        this, nullptr);
    // GLib calls exactly one of the two handlers first, so a bus with no watcher at all ends up in
    // watcherVanished() and reports false.
    nameWatching_ = g_bus_watch_name_on_connection(
        connection_, kStatusNotifierWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            static_cast<StatusNotifierHostWatch*>(self)->watcherAppeared();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<StatusNotifierHostWatch*>(self)->watcherVanished();
        },
        this, nullptr);
    kick();
}

void StatusNotifierHostWatch::watcherAppeared() {
    watcherPresent_ = true;
    readHost();
}

// Raising the generation makes a read that is still under way for this watcher be ignored.
// Example: a read sent at generation 3 that comes back after the rise to 4 is dropped.
void StatusNotifierHostWatch::watcherVanished() {
    watcherPresent_ = false;
    ++generation_;
    report(false);
}

void StatusNotifierHostWatch::readHost() {
    // With no connection or no watcher there is nothing to ask, and watcherVanished() has already
    // reported false.
    if (!connection_ || !watcherPresent_) return;
    g_dbus_connection_call(connection_, kStatusNotifierWatcherName, "/StatusNotifierWatcher",
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kStatusNotifierWatcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, onHostRead,
                           new PendingRead{weak_from_this(), generation_});
    kick();
}

// Stale answers are dropped. An unreadable answer counts as true, as the header describes.
void StatusNotifierHostWatch::hostRead(std::optional<bool> registered, unsigned generation) {
    if (generation != generation_ || !watcherPresent_) return;
    report(registered.value_or(true));
}

}  // namespace halvo
