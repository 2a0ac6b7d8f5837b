#include "Platform/AppKit/GtkApplicationHost.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "Platform/AppKit/GtkAboutPanel.h"
#include "Platform/AppKit/GtkWindowMenu.h"

namespace halvo {

std::unique_ptr<GtkApplicationHost> GtkApplicationHost::start(Application& application, Options options, Role& role) {
    auto host = std::make_unique<GtkApplicationHost>(Passkey{}, application, std::move(options));
    role = host->registerInstance();
    if (role == Role::handedOver) return nullptr;
    return host;
}

GtkApplicationHost::GtkApplicationHost(Passkey, Application& application, Options options)
    : application_(application), options_(std::move(options)) {}

GtkApplicationHost::~GtkApplicationHost() {
    windowMenu_.reset();
    aboutPanel_.reset();
    if (gapplication_) {
        g_signal_handlers_disconnect_by_data(gapplication_, this);
        g_object_unref(gapplication_);
    }
    if (options_.driver.kick) options_.driver.kick();
}

namespace {

// Whether a session bus is there to ask, without GLib starting one of its
// own (its X11 autolaunch) when none is.
bool sessionBusKnown() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        struct stat st {};
        return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    return false;
}

}  // namespace

GtkApplicationHost::Role GtkApplicationHost::registerInstance() {
    const bool gtk = gtkDisplayAvailable();
    // Without uniqueness there is nothing to register: no name, no bus.
    if (!options_.unique || !sessionBusKnown()) {
        if (gtk) aboutPanel_ = std::make_unique<GtkAboutPanel>(application_);
        return Role::primary;
    }
    const GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
    const char* id = g_application_id_is_valid(options_.applicationId.c_str()) ? options_.applicationId.c_str() : nullptr;
    // GTK's own application where GTK runs; its start-up expects GTK set up,
    // which gtkDisplayAvailable() did.
    gapplication_ = gtk ? G_APPLICATION(gtk_application_new(id, flags)) : g_application_new(id, flags);
    g_signal_connect(gapplication_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         static_cast<GtkApplicationHost*>(self)->activated();
                     }),
                     this);
    GError* error = nullptr;
    if (!g_application_register(gapplication_, nullptr, &error)) {
        // No name, no uniqueness: this launch runs on its own.
        if (error) g_error_free(error);
    } else if (g_application_get_is_remote(gapplication_)) {
        // GLib's own run of a second instance: it activates the running one,
        // or for a silent hand-over ends at the local options, and leaves
        // the bus cleanly.
        g_signal_connect(gapplication_, "handle-local-options",
                         G_CALLBACK(+[](GApplication*, GVariantDict*, gpointer self) -> gint {
                             return static_cast<GtkApplicationHost*>(self)->options_.activateRunning ? -1 : 0;
                         }),
                         this);
        (void)g_application_run(gapplication_, 0, nullptr);
        // The request is sent before this process ends.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        return Role::handedOver;
    }
    if (gtk) aboutPanel_ = std::make_unique<GtkAboutPanel>(application_);
    if (options_.driver.kick) options_.driver.kick();
    return Role::primary;
}

void GtkApplicationHost::activated() {
    // Another launch asked for the application: as a person reopening it.
    application_.reopen();
    if (options_.driver.kick) options_.driver.kick();
}

void GtkApplicationHost::adopt(WindowSurface* surface) {
    windowMenu_.reset();
    auto* gtkSurface = dynamic_cast<GtkWindowSurface*>(surface);
    if (!gtkSurface) return;
    windowMenu_ = std::make_unique<GtkWindowMenu>(*gtkSurface, application_);
    if (options_.driver.kick) options_.driver.kick();
}

}  // namespace halvo
