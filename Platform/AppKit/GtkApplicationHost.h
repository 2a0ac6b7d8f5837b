#pragma once

// GtkApplicationHost: the application as the desktop knows it.
//
// One instance per desktop session: the application registers a unique
// name on the session bus with GLib's own mechanism (a GtkApplication where
// GTK runs, else a plain GApplication; its id is the bundle identifier). A
// second launch finds the name taken, hands over to the running instance
// (its "activate", which that instance answers as a person reopening the
// application: Application::reopen()) and is told to end; a hand-over that
// must stay unseen (a start at login) sends nothing. Without a session bus
// every launch runs on its own (and GLib is not asked to start a bus).
//
// Where GTK runs it also shows the application's About panel as a GTK
// dialog (GtkAboutPanel.h) and, once adopted, puts the menus, shortcuts and
// icon on the main window (GtkWindowMenu.h).
//
// GLib's default context is stepped by the owner's driver (as for
// GtkWindowSurface), kept alive as long as the host. Main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/GtkWindowSurface.h"
#include "Platform/AppKit/WindowSurface.h"

typedef struct _GApplication GApplication;

namespace halvo {

class GtkAboutPanel;
class GtkWindowMenu;

class GtkApplicationHost {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    struct Options {
        // The D-Bus name the instance owns ("com.example.App").
        std::string applicationId;
        // False: no name is owned and every launch runs on its own.
        bool unique = true;
        // When another instance runs: true asks it to show itself, false
        // leaves it as it is.
        bool activateRunning = true;
        GtkWindowSurface::Driver driver;
    };

    enum class Role {
        primary,     // this process is the application
        handedOver,  // another instance runs: this process should end
    };

    // Registers as above. None with handedOver when this launch handed over
    // to a running instance.
    [[nodiscard]] static std::unique_ptr<GtkApplicationHost> start(Application& application, Options options,
                                                                   Role& role);

    GtkApplicationHost(Passkey, Application& application, Options options);
    ~GtkApplicationHost();
    GtkApplicationHost(const GtkApplicationHost&) = delete;
    GtkApplicationHost& operator=(const GtkApplicationHost&) = delete;

    // Puts the menus, shortcuts and icon on the main window when it is a
    // GTK window; a second call replaces the first.
    void adopt(WindowSurface* surface);

    [[nodiscard]] GtkWindowMenu* windowMenu() const { return windowMenu_.get(); }
    [[nodiscard]] GtkAboutPanel* aboutPanel() const { return aboutPanel_.get(); }

    // For the GLib signal handler.
    void activated();

private:
    [[nodiscard]] Role registerInstance();

    Application& application_;
    Options options_;
    GApplication* gapplication_ = nullptr;
    std::unique_ptr<GtkAboutPanel> aboutPanel_;
    std::unique_ptr<GtkWindowMenu> windowMenu_;
};

}  // namespace halvo
