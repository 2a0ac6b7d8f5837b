/*
 * Serves a Menu over D-Bus as the com.canonical.dbusmenu interface at one object path. The
 * constructor registers the object with interface data parsed once from kIntrospection; GDBus then
 * calls methodCall and getProperty, which forward to the exporter passed as user data. Items get
 * integer ids from idFor while layout walks the menu, and ids_ pairs them with weak pointers;
 * itemFor turns an id back into an item only while it is alive and still inside the current menu.
 * Id 0 stands for the root throughout. Clicks run later on the MainLoop, after the D-Bus reply,
 * guarded by alive_.
 */
#include "Platform/StatusNotifier/DBusMenuExporter.h"

#include <gio/gio.h>

#include <algorithm>

namespace halvo {

namespace {

// GDBus checks each incoming call against these signatures and rejects mismatches itself, so
// handleMethodCall can unpack parameters with fixed formats.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// Menus nest only as deep as this; deeper submenus are not shown.
constexpr int kMaxDepth = 8;

// interfaces[0] is the single interface declared above; null when the XML fails to parse, which
// the constructor reports as "no interface".
GDBusInterfaceInfo* interfaceInfo() {
    // Parsed once; kept for the process's life (GDBus holds references).
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node ? node->interfaces[0] : nullptr;
}

// Doubles every underscore, e.g. "Save_As" becomes "Save__As", because dbusmenu labels take a
// single underscore as marking a mnemonic.
std::string mnemonicFree(const std::string& title) {
    std::string out;
    out.reserve(title.size());
    for (char c : title) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

// One combination as an array of string arrays: Command and Control both become "Control", then
// Alt, Shift, and the key last; e.g. Command|Shift with "q" gives [["Control", "Shift", "q"]].
GVariant* shortcut(const MenuItem& item) {
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
    const unsigned mask = item.keyEquivalentModifierMask();
    if (mask & (kKeyModifierCommand | kKeyModifierControl)) g_variant_builder_add(&keys, "s", "Control");
    if (mask & kKeyModifierOption) g_variant_builder_add(&keys, "s", "Alt");
    if (mask & kKeyModifierShift) g_variant_builder_add(&keys, "s", "Shift");
    g_variant_builder_add(&keys, "s", item.keyEquivalent().c_str());
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("aas"));
    g_variant_builder_add_value(&all, g_variant_builder_end(&keys));
    return g_variant_builder_end(&all);
}

// An empty name list asks for every property.
bool wanted(const std::vector<std::string>& names, const char* name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> stringList(GVariant* array) {
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const char* value = nullptr;
    while (g_variant_iter_next(&iter, "&s", &value)) out.emplace_back(value);
    return out;
}

std::vector<int> intList(GVariant* array) {
    std::vector<int> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    gint32 value = 0;
    while (g_variant_iter_next(&iter, "i", &value)) out.push_back(value);
    return out;
}

// Depth-first search for the exact item pointer through submenus, giving up past kMaxDepth levels
// so the recursion always ends.
bool contains(const Menu& menu, const MenuItem* wantedItem, int level) {
    if (level > kMaxDepth) return false;
    for (const auto& item : menu.items()) {
        if (item.get() == wantedItem) return true;
        if (item->submenu() && contains(*item->submenu(), wantedItem, level + 1)) return true;
    }
    return false;
}

// GDBus entry points; `self` is the exporter registered as user data.
void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<DBusMenuExporter*>(self)->handleMethodCall(method, parameters, invocation);
}

GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                      gpointer self) {
    // Null means no such property; GDBus answers the caller with the error set here.
    GVariant* value = static_cast<DBusMenuExporter*>(self)->property(name);
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return value;
}

// No setter: all four properties are read-only.
const GDBusInterfaceVTable kVTable = {methodCall, getProperty, nullptr, {}};

void unknownId(GDBusMethodInvocation* invocation, int id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "No menu item has the id %d", id);
}

}  // namespace

DBusMenuExporter::DBusMenuExporter(GDBusConnection* connection, std::string path, MainLoop& loop)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))), path_(std::move(path)), loop_(loop) {
    GDBusInterfaceInfo* info = interfaceInfo();
    GError* error = nullptr;
    if (info)
        registration_ = g_dbus_connection_register_object(connection_, path_.c_str(), info, &kVTable, this, nullptr, &error);
    // exportError_ keeps the reason, the GError message or "no interface" when the XML did not
    // parse; menuChanged then emits no signal.
    if (registration_ == 0) {
        exportError_ = PlatformError{"HalvoStatusNotifier", 1,
                                     std::string("Could not export the menu: ") + (error ? error->message : "no interface")};
    }
    if (error) g_error_free(error);
}

DBusMenuExporter::~DBusMenuExporter() {
    *alive_ = false;
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    g_object_unref(connection_);
}

void DBusMenuExporter::setMenu(std::shared_ptr<Menu> menu) {
    menu_ = std::move(menu);
    menuChanged();
}

void DBusMenuExporter::menuChanged() {
    // Numbers of items that are gone are forgotten; they are never reused.
    ids_.erase(std::remove_if(ids_.begin(), ids_.end(), [](const auto& entry) { return entry.second.expired(); }),
               ids_.end());
    // The revision rises on every change, registered or not; LayoutUpdated names parent 0, the
    // root, marking the whole tree as changed.
    ++revision_;
    if (!registration_) return;
    g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), kDBusMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
}

// Linear search by identity: an item seen before keeps its id, and a new one takes nextId_, which
// only grows, so no id is handed to a second item.
int DBusMenuExporter::idFor(const std::shared_ptr<MenuItem>& item) {
    for (const auto& [id, known] : ids_)
        if (known.lock() == item) return id;
    const int id = nextId_++;
    ids_.emplace_back(id, item);
    return id;
}

// The first entry with this id decides; it resolves only when the item is still alive and
// reachable from the current menu, so a removed item kept alive elsewhere is not found.
std::shared_ptr<MenuItem> DBusMenuExporter::itemFor(int id) const {
    if (!menu_) return nullptr;
    for (const auto& [known, item] : ids_) {
        if (known != id) continue;
        auto locked = item.lock();
        return locked && contains(*menu_, locked.get(), 0) ? locked : nullptr;
    }
    return nullptr;
}

// A node without an item is the root and reports only children-display. Separators get type
// "separator", no label and enabled false; visible is always true; shortcut and children-display
// appear only when the item has a key equivalent or a submenu.
GVariant* DBusMenuExporter::properties(const Node& node, const std::vector<std::string>& names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (!node.item) {
        if (wanted(names, "children-display"))
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&props);
    }
    const MenuItem& item = *node.item;
    if (item.isSeparatorItem()) {
        if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else {
        if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("standard"));
        if (wanted(names, "label"))
            g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(mnemonicFree(item.title()).c_str()));
    }
    if (wanted(names, "enabled"))
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(!item.isSeparatorItem() && item.isEnabled()));
    if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    if (!item.keyEquivalent().empty() && wanted(names, "shortcut"))
        g_variant_builder_add(&props, "{sv}", "shortcut", shortcut(item));
    if (item.submenu() && wanted(names, "children-display"))
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
}

// Depth -1 means unlimited; each level down passes depth minus one, and depth 0 lists no children,
// e.g. depth 1 from the root lists the top items without their submenus. level stops the walk at
// kMaxDepth regardless. Listed items get their ids from idFor, so this walk is where new items are
// numbered.
GVariant* DBusMenuExporter::layout(const Node& node, int depth, const std::vector<std::string>& names, int level) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // The root reads the whole menu; any other node reads its item's submenu, if it has one.
    const Menu* menu = node.item ? node.item->submenu().get() : menu_.get();
    if (menu && depth != 0 && level < kMaxDepth) {
        for (const auto& item : menu->items()) {
            Node child{idFor(item), item};
            g_variant_builder_add(&children, "v", layout(child, depth < 0 ? depth : depth - 1, names, level + 1));
        }
    }
    GVariant* props = properties(node, names);
    return g_variant_new("(i@a{sv}@av)", node.id, props, g_variant_builder_end(&children));
}

GVariant* DBusMenuExporter::property(const char* name) const {
    const std::string_view which(name);
    if (which == "Version") return g_variant_new_uint32(3);
    if (which == "TextDirection") return g_variant_new_string("ltr");
    if (which == "Status") return g_variant_new_string("normal");
    if (which == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

// Id 0, the root, is accepted without action; an unknown id gives false; only "clicked" chooses
// the item, and any other event id is accepted and ignored.
bool DBusMenuExporter::event(int id, const std::string& eventId) {
    if (id == 0) return true;
    auto item = itemFor(id);
    if (!item) return false;
    if (eventId == "clicked") choose(item);
    return true;
}

// Runs later on the loop with weak pointers, so the pending task keeps neither item nor exporter
// alive. The item's index is looked up in its own menu when the task runs, because
// performActionForItem takes an index; an item no longer in that menu does nothing.
void DBusMenuExporter::choose(const std::shared_ptr<MenuItem>& item) {
    std::weak_ptr<MenuItem> weakItem = item;
    std::weak_ptr<bool> alive = alive_;
    loop_.post([weakItem, alive] {
        auto locked = alive.lock();
        auto chosen = weakItem.lock();
        if (!locked || !*locked || !chosen) return;
        auto menu = chosen->menu();
        if (!menu) return;
        const auto& items = menu->items();
        const auto it = std::find(items.begin(), items.end(), chosen);
        if (it != items.end()) menu->performActionForItem(static_cast<std::size_t>(it - items.begin()));
    });
}

void DBusMenuExporter::handleMethodCall(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const std::string_view name(method);
    if (name == "GetLayout") {
        gint32 parent = 0, depth = -1;
        GVariant* namesVariant = nullptr;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &namesVariant);
        const auto names = stringList(namesVariant);
        g_variant_unref(namesVariant);
        Node node{0, nullptr};
        if (parent != 0) {
            node.item = itemFor(parent);
            // An unknown parent id is an InvalidArgs error, not an empty layout.
            if (!node.item) return unknownId(invocation, parent);
            node.id = parent;
        }
        // A negative depth from the caller is treated as unlimited.
        GVariant* tree = layout(node, depth < 0 ? -1 : depth, names, 0);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", revision_, tree));
        return;
    }
    if (name == "GetGroupProperties") {
        GVariant* idsVariant = nullptr;
        GVariant* namesVariant = nullptr;
        g_variant_get(parameters, "(@ai@as)", &idsVariant, &namesVariant);
        const auto ids = intList(idsVariant);
        const auto names = stringList(namesVariant);
        g_variant_unref(idsVariant);
        g_variant_unref(namesVariant);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        for (int id : ids) {
            // Unknown ids are left out of the answer rather than reported as errors.
            Node node{id, id == 0 ? nullptr : itemFor(id)};
            if (id != 0 && !node.item) continue;
            g_variant_builder_add(&out, "(i@a{sv})", id, properties(node, names));
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
        return;
    }
    if (name == "GetProperty") {
        gint32 id = 0;
        const char* property = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &property);
        Node node{id, id == 0 ? nullptr : itemFor(id)};
        if (id != 0 && !node.item) return unknownId(invocation, id);
        // ref_sink takes the floating dictionary so it can be released after the lookup; asked
        // with one name, properties builds at most that entry.
        GVariant* props = g_variant_ref_sink(properties(node, {property}));
        GVariant* value = g_variant_lookup_value(props, property, nullptr);
        g_variant_unref(props);
        // Null when the item lacks the property, e.g. "label" on a separator.
        if (!value) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "Item %d has no property %s", id, property);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        // lookup_value returned an owned reference and "(v)" took its own, so this one is dropped.
        g_variant_unref(value);
        return;
    }
    if (name == "Event") {
        gint32 id = 0;
        const char* eventId = nullptr;
        GVariant* data = nullptr;
        guint32 timestamp = 0;
        g_variant_get(parameters, "(i&s@vu)", &id, &eventId, &data, &timestamp);
        g_variant_unref(data);
        const std::string what(eventId);
        // Answered before the choice runs.
        if (!itemFor(id) && id != 0) return unknownId(invocation, id);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        (void)event(id, what);
        return;
    }
    if (name == "EventGroup") {
        GVariant* events = nullptr;
        g_variant_get(parameters, "(@a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        std::vector<std::pair<int, std::string>> accepted;
        GVariantIter iter;
        g_variant_iter_init(&iter, events);
        gint32 id = 0;
        const char* eventId = nullptr;
        GVariant* data = nullptr;
        guint32 timestamp = 0;
        while (g_variant_iter_next(&iter, "(i&s@vu)", &id, &eventId, &data, &timestamp)) {
            g_variant_unref(data);
            if (id != 0 && !itemFor(id)) {
                g_variant_builder_add(&errors, "i", id);
            } else {
                // eventId borrows from `events`, so it is copied into a std::string before
                // `events` is released.
                accepted.emplace_back(id, eventId);
            }
        }
        g_variant_unref(events);
        // The reply lists only unknown ids; accepted events then run in the order received.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
        for (const auto& [acceptedId, what] : accepted) (void)event(acceptedId, what);
        return;
    }
    if (name == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        if (id != 0 && !itemFor(id)) return unknownId(invocation, id);
        // Always FALSE: properties and layout are built on each request, so nothing needs
        // refreshing before a menu shows.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        return;
    }
    if (name == "AboutToShowGroup") {
        GVariant* idsVariant = nullptr;
        g_variant_get(parameters, "(@ai)", &idsVariant);
        GVariantBuilder updates, errors;
        // updates stays empty; only unknown ids are reported, in errors.
        g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        for (int id : intList(idsVariant))
            if (id != 0 && !itemFor(id)) g_variant_builder_add(&errors, "i", id);
        g_variant_unref(idsVariant);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_builder_end(&updates), g_variant_builder_end(&errors)));
        return;
    }
    // Any other method name is answered with UnknownMethod.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s", method);
}

}  // namespace halvo
