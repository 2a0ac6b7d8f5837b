#pragma once

// DBusMenuExporter: one Menu (Platform/AppKit/Menu.h) shown over D-Bus as
// com.canonical.dbusmenu at an object path of a GDBus connection, the form
// in which StatusNotifierItem hosts (panels) read and open an item's menu.
//
// Item ids: the root is 0; every MenuItem gets a number the first time the
// layout is read and keeps it while it lives. A menu rebuilt from new items
// therefore gets new numbers, and a click on a number of the old menu is
// answered as an unknown id instead of choosing whatever now stands there.
//
// Properties per item: "type" ("separator" for separators), "label" (an
// underscore doubled: a single one marks a mnemonic), "enabled", "visible",
// "shortcut" (the key equivalent: [["Control", "q"]]; the command modifier
// is Control on this platform) and "children-display" for submenus.
//
// A host's "clicked" event chooses the item as a person would
// (Menu::performActionForItem: only enabled items with an action); the
// method call is answered first and the action runs as posted work on the
// loop, so it never runs inside GLib's dispatch of the call.
//
// Main thread (the thread whose GLib default context the connection
// dispatches on, driven by GLibMainContextDriver). Not copyable or movable:
// GDBus holds its address until the destructor unregisters the object.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/AppKit/Menu.h"
#include "Platform/Foundation/PlatformError.h"
#include "Platform/Runtime/MainLoop.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;

namespace halvo {

inline constexpr const char* kDBusMenuInterface = "com.canonical.dbusmenu";

class DBusMenuExporter {
public:
    // Registers the object at `path` on `connection` (which it keeps a
    // reference to); check exportError().
    DBusMenuExporter(GDBusConnection* connection, std::string path, MainLoop& loop);
    ~DBusMenuExporter();
    DBusMenuExporter(const DBusMenuExporter&) = delete;
    DBusMenuExporter& operator=(const DBusMenuExporter&) = delete;

    // Why the object could not be registered, or none.
    [[nodiscard]] const std::optional<PlatformError>& exportError() const { return exportError_; }
    [[nodiscard]] const std::string& path() const { return path_; }

    // Shows `menu` (none: an empty menu) and tells hosts the layout changed.
    void setMenu(std::shared_ptr<Menu> menu);
    // Tells hosts the layout changed (something inside the menu did).
    void menuChanged();
    // Raised by every change; hosts compare it with what they last read.
    [[nodiscard]] std::uint32_t revision() const { return revision_; }

    // For the GDBus callbacks.
    void handleMethodCall(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
    [[nodiscard]] GVariant* property(const char* name) const;

private:
    struct Node {
        int id = 0;
        std::shared_ptr<MenuItem> item;  // none for the root
    };

    [[nodiscard]] int idFor(const std::shared_ptr<MenuItem>& item);
    // The item numbered `id` when it is still part of the shown menu.
    [[nodiscard]] std::shared_ptr<MenuItem> itemFor(int id) const;
    [[nodiscard]] GVariant* layout(const Node& node, int depth, const std::vector<std::string>& names, int level);
    [[nodiscard]] GVariant* properties(const Node& node, const std::vector<std::string>& names) const;
    // Answers whether `id` names an item of the menu (0 included).
    bool event(int id, const std::string& eventId);
    void choose(const std::shared_ptr<MenuItem>& item);

    GDBusConnection* connection_;
    std::string path_;
    MainLoop& loop_;
    unsigned registration_ = 0;
    std::optional<PlatformError> exportError_;
    std::shared_ptr<Menu> menu_;
    std::uint32_t revision_ = 1;
    int nextId_ = 1;
    std::vector<std::pair<int, std::weak_ptr<MenuItem>>> ids_;
    // Posted choices check it, so none runs after the exporter is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halvo
