#pragma once

// StatusNotifierItem: one status item (Platform/AppKit/StatusBar.h) shown in
// the desktop's panel through the StatusNotifierItem protocol
// (org.kde.StatusNotifierItem), the tray protocol of KDE, of GNOME with its
// AppIndicator extension, of XFCE and others, with its menu exported as
// com.canonical.dbusmenu (DBusMenuExporter.h). GLib's GDBus speaks D-Bus.
//
// It opens a connection of its own to the given bus, owns the name
// "org.kde.StatusNotifierItem-<pid>-<n>", serves /StatusNotifierItem and
// /MenuBar, and registers with org.kde.StatusNotifierWatcher whenever that
// name has an owner (again after a panel restarts). The item is read live:
// the button's image (rendered as this bar shows it, 1 and 2 pixels per
// point, with a halo that keeps it readable on light and dark panels
// (PanelContrast.h), as ARGB32 IconPixmap), tooltip ("ToolTip" title), accessibility
// label ("IconAccessibleDesc", as libayatana-appindicator names it) and
// menu; `changed()` sends the matching New* or LayoutUpdated signal.
//
// Main thread; needs a real MainLoop whose GLib default context is driven
// by GLibMainContextDriver (kept alive by this object).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/AppKit/StatusBar.h"
#include "Platform/Runtime/MainLoop.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;
typedef struct _GCancellable GCancellable;
typedef struct _GAsyncResult GAsyncResult;
typedef struct _GObject GObject;

namespace halvo {

class DBusMenuExporter;
class GLibMainContextDriver;

inline constexpr const char* kStatusNotifierItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kStatusNotifierWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kStatusNotifierItemPath = "/StatusNotifierItem";
inline constexpr const char* kStatusNotifierMenuPath = "/MenuBar";

class StatusNotifierItem : public std::enable_shared_from_this<StatusNotifierItem> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    struct Options {
        std::string busAddress;      // a D-Bus address ("unix:path=…")
        std::string id = "HalvoVPN";  // "Id": the application's name
        std::string title = "HalvoVPN";
        // Told each time the item is registered with a watcher (none) or
        // cannot be shown (why); a host may repeat either.
        std::function<void(std::optional<std::string> problem)> availability;
    };

    // Starts connecting; `item` is shown until the item is removed from its
    // bar or this object goes. None when the GLib default context belongs
    // to another thread.
    [[nodiscard]] static std::shared_ptr<StatusNotifierItem> make(std::shared_ptr<StatusItem> item, StatusBar& bar,
                                                                  MainLoop& loop, Options options);

    StatusNotifierItem(Passkey, std::shared_ptr<StatusItem> item, StatusBar& bar, MainLoop& loop, Options options,
                       std::shared_ptr<GLibMainContextDriver> driver);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    [[nodiscard]] const std::shared_ptr<StatusItem>& item() const { return item_; }
    // The bus name it owns, once connected.
    [[nodiscard]] const std::string& serviceName() const { return serviceName_; }
    // Registered with the watcher now.
    [[nodiscard]] bool isRegistered() const { return registered_; }

    // Tells the panel what changed on the item.
    void changed(StatusItemChange change);

    // For the GDBus callbacks.
    void handleMethodCall(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
    [[nodiscard]] GVariant* property(const char* name);
    void connected(GDBusConnection* connection, const std::string& error);
    void nameAcquired();
    void nameLost();
    void watcherAppeared();
    void watcherVanished();
    void registrationAnswered(const std::optional<std::string>& error);

private:
    void start();
    void registerWithWatcher();
    void emit(const char* signal);
    void report(std::optional<std::string> problem);
    [[nodiscard]] GVariant* iconPixmaps();

    std::shared_ptr<StatusItem> item_;
    StatusBar& bar_;
    MainLoop& loop_;
    Options options_;
    std::shared_ptr<GLibMainContextDriver> driver_;
    GCancellable* cancellable_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    unsigned objectRegistration_ = 0;
    unsigned nameOwning_ = 0;
    unsigned watcherWatching_ = 0;
    std::unique_ptr<DBusMenuExporter> menu_;
    std::string serviceName_;
    bool nameOwned_ = false;
    bool watcherPresent_ = false;
    bool registered_ = false;
    bool registering_ = false;
    // The image the cached pixmaps were made from.
    std::shared_ptr<Image> pixmapImage_;
    GVariant* pixmaps_ = nullptr;
};

}  // namespace halvo
