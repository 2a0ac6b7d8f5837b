/*
 * Puts one StatusItem on the session bus as an org.kde.StatusNotifierItem so that tray hosts show
 * it. make() creates it inside a shared_ptr, and start() opens its own bus connection
 * asynchronously. connected() then exports the item object and its menu (a DBusMenuExporter),
 * takes a unique bus name and watches for the StatusNotifierWatcher. Once the name is owned and
 * the watcher is present, registerWithWatcher() asks the watcher to list the item, and every
 * outcome goes to options_.availability (nullopt once registered). Hosts read properties through
 * the vtable, and changed() turns item changes into New* signals or a new menu.
 */
#include "Platform/StatusNotifier/StatusNotifierItem.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>

#include "Platform/StatusNotifier/DBusMenuExporter.h"
#include "Platform/StatusNotifier/IconPixmap.h"
#include "Platform/StatusNotifier/PanelContrast.h"
#include "Platform/WebKit/GLibMainContextDriver.h"

namespace halvo {

namespace {

// Describes the single interface exported at kStatusNotifierItemPath. GDBus checks incoming calls
// and property types against it, so property() must return values of exactly these types.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconAccessibleDesc" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// The scales the icon is offered at (pixels per point).
constexpr double kPixmapScales[] = {1, 2};

// Makes the service name unique among the items of one process.
std::atomic<unsigned> itemCount{0};

// Parsed once and kept for the life of the process. A parse failure yields null, which connected()
// reports as "no interface".
GDBusInterfaceInfo* interfaceInfo() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node ? node->interfaces[0] : nullptr;
}

// A new, empty a(iiay) each call, for pixmap properties the item does not use.
GVariant* emptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// An async call's hold on the item: the item may be gone by the answer.
using WeakItem = std::weak_ptr<StatusNotifierItem>;

void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<StatusNotifierItem*>(self)->handleMethodCall(method, parameters, invocation);
}

// A null value from property() becomes an UnknownProperty error for the caller.
GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                      gpointer self) {
    GVariant* value = static_cast<StatusNotifierItem*>(self)->property(name);
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return value;
}

// There is no set_property handler, because every property is read-only.
const GDBusInterfaceVTable kVTable = {methodCall, getProperty, nullptr, {}};

// Same pattern as the host watch: the WeakItem is always freed, and an unwanted connection is
// closed. The error text is kept before the GError is freed, so connected() can report why the
// connection failed.
void onConnected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WeakItem> weak(static_cast<WeakItem*>(data));
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
    std::string message = error ? error->message : "";
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    auto self = weak->lock();
    if (self && !cancelled) self->connected(connection, message);
    if (connection) {
        if (!self || cancelled) g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
        g_object_unref(connection);
    }
}

// The reply carries nothing needed and is dropped; only the error message matters. Cancellation
// means the item is being destroyed.
void onRegistered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WeakItem> weak(static_cast<WeakItem*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    std::optional<std::string> problem;
    bool cancelled = false;
    if (error) {
        cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        problem = error->message;
        g_error_free(error);
    }
    if (cancelled) return;
    if (auto self = weak->lock()) self->registrationAnswered(problem);
}

}  // namespace

// Without a GLib driver for `loop`, nothing would run the GDBus callbacks, so no item is made and
// null is returned.
std::shared_ptr<StatusNotifierItem> StatusNotifierItem::make(std::shared_ptr<StatusItem> item, StatusBar& bar,
                                                             MainLoop& loop, Options options) {
    auto driver = GLibMainContextDriver::forLoop(loop);
    if (!driver) return nullptr;
    auto self = std::make_shared<StatusNotifierItem>(Passkey{}, std::move(item), bar, loop, std::move(options),
                                                     std::move(driver));
    self->start();
    return self;
}

StatusNotifierItem::StatusNotifierItem(Passkey, std::shared_ptr<StatusItem> item, StatusBar& bar, MainLoop& loop,
                                       Options options, std::shared_ptr<GLibMainContextDriver> driver)
    : item_(std::move(item)), bar_(bar), loop_(loop), options_(std::move(options)), driver_(std::move(driver)),
      cancellable_(g_cancellable_new()) {}

// The exported object, the owned name and the watch all hold the raw `this`, so each is removed
// before the members go. Cancelling first turns pending calls into cancelled answers that touch
// nothing.
StatusNotifierItem::~StatusNotifierItem() {
    g_cancellable_cancel(cancellable_);
    if (watcherWatching_) g_bus_unwatch_name(watcherWatching_);
    if (nameOwning_) g_bus_unown_name(nameOwning_);
    // The menu exporter unregisters its object on connection_, so it must go while the connection
    // is still open.
    menu_.reset();
    if (connection_) {
        if (objectRegistration_) g_dbus_connection_unregister_object(connection_, objectRegistration_);
        // Closing drops the name at once, which tells the watcher the item
        // is gone; waiting for it leaves no close pending on a context that
        // may not run again (the application ends after its quit).
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    g_object_unref(cancellable_);
    // Drops the cached pixmap array that iconPixmaps() kept.
    if (pixmaps_) g_variant_unref(pixmaps_);
    // What was unwatched and closed finishes on the context, which the
    // driver keeps running while others hold it.
    driver_->kick();
}

// Example: the second item of process 4242 becomes org.kde.StatusNotifierItem-4242-2.
void StatusNotifierItem::start() {
    serviceName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++itemCount);
    g_dbus_connection_new_for_address(
        options_.busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable_, onConnected, new WeakItem(weak_from_this()));
    driver_->kick();
}

// An empty problem means the item is registered and visible; any text says why it is not.
void StatusNotifierItem::report(std::optional<std::string> problem) {
    if (options_.availability) options_.availability(std::move(problem));
}

void StatusNotifierItem::connected(GDBusConnection* connection, const std::string& error) {
    if (!connection) {
        report("could not connect to the session bus: " + error);
        return;
    }
    // The connection stays with the item until the destructor closes it.
    connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    GError* failure = nullptr;
    if (GDBusInterfaceInfo* info = interfaceInfo())
        objectRegistration_ = g_dbus_connection_register_object(connection_, kStatusNotifierItemPath, info, &kVTable,
                                                                this, nullptr, &failure);
    // A missing interface leaves objectRegistration_ at 0, so it is reported the same way as a
    // failed registration.
    if (!objectRegistration_) {
        report(std::string("could not export the tray item: ") + (failure ? failure->message : "no interface"));
        if (failure) g_error_free(failure);
        return;
    }
    // The menu is exported before the name is owned, so it is already there when a host follows
    // the Menu property.
    menu_ = std::make_unique<DBusMenuExporter>(connection_, kStatusNotifierMenuPath, loop_);
    if (menu_->exportError()) {
        report(menu_->exportError()->description);
        return;
    }
    menu_->setMenu(item_->menu());

    // DO_NOT_QUEUE makes a name already held elsewhere end in nameLost() at once, instead of
    // waiting in the queue.
    nameOwning_ = g_bus_own_name_on_connection(
        connection_, serviceName_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusNotifierItem*>(self)->nameAcquired(); },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusNotifierItem*>(self)->nameLost(); }, this,
        nullptr);
    // Registration needs both this watch and the owned name; either callback may come first, and
    // registerWithWatcher() waits for the other.
    watcherWatching_ = g_bus_watch_name_on_connection(
        connection_, kStatusNotifierWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            static_cast<StatusNotifierItem*>(self)->watcherAppeared();
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusNotifierItem*>(self)->watcherVanished(); },
        this, nullptr);
    driver_->kick();
}

void StatusNotifierItem::nameAcquired() {
    nameOwned_ = true;
    registerWithWatcher();
}

// Also clears registered_, so the item is not treated as listed without its name.
void StatusNotifierItem::nameLost() {
    // Lost before it was ever acquired: the connection went, or another
    // process holds the name.
    nameOwned_ = false;
    registered_ = false;
    report("could not own the bus name " + serviceName_);
}

void StatusNotifierItem::watcherAppeared() {
    watcherPresent_ = true;
    registerWithWatcher();
}

// A problem is reported only when no watcher was ever seen, which is the first callback on a bus
// without one. A watcher that leaves is simply waited for: its return calls watcherAppeared() and
// registers again.
void StatusNotifierItem::watcherVanished() {
    const bool wasPresent = watcherPresent_ || registered_;
    watcherPresent_ = false;
    registered_ = false;
    if (!wasPresent) report("no StatusNotifierWatcher on the session bus");
}

void StatusNotifierItem::registerWithWatcher() {
    // Each guard blocks one case: no name yet, no watcher, a call still under way, an item already
    // listed, or an item that was removed.
    if (!nameOwned_ || !watcherPresent_ || registering_ || registered_ || item_->isRemoved()) return;
    registering_ = true;
    g_dbus_connection_call(connection_, kStatusNotifierWatcherName, "/StatusNotifierWatcher", kStatusNotifierWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", serviceName_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, onRegistered, new WeakItem(weak_from_this()));
    driver_->kick();
}

void StatusNotifierItem::registrationAnswered(const std::optional<std::string>& error) {
    registering_ = false;
    if (error) {
        report("the StatusNotifierWatcher refused the tray item: " + *error);
        return;
    }
    // The watcher may have gone while the call was under way.
    registered_ = watcherPresent_;
    if (registered_) report(std::nullopt);
    else registerWithWatcher();
}

// A null destination broadcasts the signal, and the New* signals used here carry no arguments.
// Before the object is exported there is nothing to signal for.
void StatusNotifierItem::emit(const char* signal) {
    if (!connection_ || !objectRegistration_) return;
    g_dbus_connection_emit_signal(connection_, nullptr, kStatusNotifierItemPath, kStatusNotifierItemInterface, signal,
                                  nullptr, nullptr);
}

// Image and accessibility label both change what IconPixmap and IconAccessibleDesc return, so both
// raise NewIcon. A menu change hands the exporter the item's current menu.
void StatusNotifierItem::changed(StatusItemChange change) {
    switch (change) {
        case StatusItemChange::image:
        case StatusItemChange::accessibilityLabel: emit("NewIcon"); break;
        case StatusItemChange::toolTip: emit("NewToolTip"); break;
        case StatusItemChange::title: emit("NewTitle"); break;
        case StatusItemChange::menu:
            if (menu_) menu_->setMenu(item_->menu());
            break;
        case StatusItemChange::added:
        case StatusItemChange::removed: break;
    }
}

// The array is cached and rebuilt only when the button's image differs from the one it was built
// from. With scales 1 and 2 it holds up to two pixmaps, each with the contrast halo drawn under
// the icon.
GVariant* StatusNotifierItem::iconPixmaps() {
    const auto& image = item_->button().image();
    if (!image) return emptyPixmaps();
    if (!pixmaps_ || image != pixmapImage_) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
        for (double scale : kPixmapScales) {
            // Readable on light and dark panels alike (PanelContrast.h).
            const IconPixmap pixmap = makeIconPixmap(withPanelHalo(bar_.renderButtonImage(*image, scale), scale));
            // A render that comes out empty is left out rather than sent as a zero-sized pixmap.
            if (pixmap.argb.empty()) continue;
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
            g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
        }
        if (pixmaps_) g_variant_unref(pixmaps_);
        // Sinking keeps the finished array as a plain reference owned by pixmaps_.
        pixmaps_ = g_variant_ref_sink(g_variant_builder_end(&builder));
        pixmapImage_ = image;
    }
    // Each caller gets its own reference, which GDBus releases after sending, while the cache
    // keeps its own.
    return g_variant_ref(pixmaps_);
}

// Each call builds a new value for GDBus to send. Null for an unknown name lets getProperty answer
// with an error.
GVariant* StatusNotifierItem::property(const char* name) {
    const std::string_view which(name);
    const auto& button = item_->button();
    if (which == "Category") return g_variant_new_string("ApplicationStatus");
    if (which == "Id") return g_variant_new_string(options_.id.c_str());
    if (which == "Title") return g_variant_new_string(options_.title.c_str());
    // A removed item is reported as Passive, which hosts may hide.
    if (which == "Status") return g_variant_new_string(item_->isRemoved() ? "Passive" : "Active");
    if (which == "WindowId") return g_variant_new_int32(0);
    if (which == "IconPixmap") return iconPixmaps();
    if (which == "IconAccessibleDesc") return g_variant_new_string(button.accessibilityLabel().c_str());
    if (which == "IconThemePath" || which == "IconName" || which == "OverlayIconName" ||
        which == "AttentionIconName" || which == "AttentionMovieName")
        return g_variant_new_string("");
    if (which == "OverlayIconPixmap" || which == "AttentionIconPixmap") return emptyPixmaps();
    if (which == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", emptyPixmaps(), button.toolTip().c_str(), "");
    // The item is its menu: a click opens it.
    if (which == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (which == "Menu") return g_variant_new_object_path(kStatusNotifierMenuPath);
    return nullptr;
}

// Each known method gets an empty reply, so hosts see the call succeed. Any other name is answered
// as an unknown method.
void StatusNotifierItem::handleMethodCall(const char* method, GVariant*, GDBusMethodInvocation* invocation) {
    // Everything the item offers is in its menu, which the panel opens
    // itself (ItemIsMenu); activation has nothing more to do.
    const std::string_view name(method);
    if (name == "ContextMenu" || name == "Activate" || name == "SecondaryActivate" || name == "Scroll") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s", method);
}

}  // namespace halvo
