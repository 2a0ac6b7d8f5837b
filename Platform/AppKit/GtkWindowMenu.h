#pragma once

// GtkWindowMenu: the application's menus on its GTK window, the way GTK
// applications show them. The window gets a header bar (its title, the
// window buttons) with a menu button that opens the application menu: the
// items of the main menu's submenus (Application::mainMenu), separators
// included, rebuilt when the main menu changes. Key equivalents become
// Ctrl shortcuts of the window (Command and Control both mean Ctrl here),
// and Ctrl+W is the window's close button (Window::performClose). The
// window's icon list is the application icon at the usual sizes.
//
// The surface's content (its script container and cover) is untouched: the
// header bar is the window's title bar. Needs GTK. Main thread.

#include <memory>
#include <vector>

#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/GtkWindowSurface.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace halvo {

class GtkWindowMenu {
public:
    GtkWindowMenu(GtkWindowSurface& surface, Application& application);
    ~GtkWindowMenu();
    GtkWindowMenu(const GtkWindowMenu&) = delete;
    GtkWindowMenu& operator=(const GtkWindowMenu&) = delete;

    [[nodiscard]] GtkWidget* headerBar() const { return headerBar_; }
    [[nodiscard]] GtkWidget* menuButton() const { return menuButton_; }
    // The menu the button opens.
    [[nodiscard]] GtkWidget* menu() const { return menu_; }

    // For the GTK signal handlers.
    void choose(std::size_t submenu, std::size_t index);
    void closeWindow();
    bool windowDestroyed_ = false;

private:
    void rebuild();
    void applyIcon();

    // The GtkWindow (a reference of our own: the surface may go first) and
    // its model.
    GtkWidget* gtkWindow_;
    std::weak_ptr<Window> window_;
    Application& application_;
    ObserverToken observation_{};
    GtkWidget* headerBar_ = nullptr;
    GtkWidget* menuButton_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkAccelGroup* accelerators_ = nullptr;
    // Where each GTK item's command lives: (submenu, item) of the main menu.
    struct Choice {
        GtkWindowMenu* owner;
        std::size_t submenu;
        std::size_t index;
    };
    std::vector<std::unique_ptr<Choice>> choices_;
};

}  // namespace halvo
