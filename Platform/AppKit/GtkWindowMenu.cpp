/*
 * Attaches a header bar with a menu button to a surface's GTK window and fills the button's popup
 * from the application's main menu, flattening the items of every submenu into one list. Each GTK
 * item carries a heap Choice with its (submenu, item) indices, and activation looks the item up
 * again in the current main menu before performing it. An application observer rebuilds the menu
 * when the main menu changes and reapplies the icon list when the icon changes. The destroy signal
 * sets windowDestroyed_, which tells the destructor whether the title bar and accelerator group
 * still need detaching before it drops the four references the constructor took.
 */
#include "Platform/AppKit/GtkWindowMenu.h"

#include <gtk/gtk.h>

#include "Platform/AppKit/GtkPixbuf.h"

namespace halvo {

namespace {

// The GDK key of a one-character key equivalent, or 0.
guint keyFor(const std::string& equivalent) {
    // Only one-byte equivalents map to a key; an empty or multi-byte (non-ASCII UTF-8) string
    // yields 0, which rebuild reads as no shortcut.
    if (equivalent.size() != 1) return 0;
    const guint key = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(equivalent[0])));
    // Lowered so that an equivalent of "W" and one of "w" both bind the w key.
    return gdk_keyval_to_lower(key);
}

// Command and Control both become Ctrl, so an item using either one, or both, gets the same
// accelerator; Option becomes Alt (MOD1).
GdkModifierType modifiersFor(unsigned mask) {
    unsigned modifiers = 0;
    if (mask & (kKeyModifierCommand | kKeyModifierControl)) modifiers |= GDK_CONTROL_MASK;
    if (mask & kKeyModifierShift) modifiers |= GDK_SHIFT_MASK;
    if (mask & kKeyModifierOption) modifiers |= GDK_MOD1_MASK;
    return static_cast<GdkModifierType>(modifiers);
}

}  // namespace

GtkWindowMenu::GtkWindowMenu(GtkWindowSurface& surface, Application& application)
    : gtkWindow_(GTK_WIDGET(g_object_ref(surface.gtkWindow()))), window_(surface.window()), application_(application) {
    GtkWindow* window = GTK_WINDOW(gtkWindow_);
    accelerators_ = gtk_accel_group_new();
    // The accelerator group is shared by the window, the Ctrl+W binding and every menu item's
    // shortcut, so one removal in the destructor detaches them all.
    gtk_window_add_accel_group(window, accelerators_);
    // Ctrl+W closes the window as its close button does: the delegate decides.
    gtk_accel_group_connect(accelerators_, GDK_KEY_w, GDK_CONTROL_MASK, static_cast<GtkAccelFlags>(0),
                            g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType,
                                                          gpointer self) -> gboolean {
                                               // Returning TRUE marks the key press handled so it
                                               // goes no further.
                                               static_cast<GtkWindowMenu*>(self)->closeWindow();
                                               return TRUE;
                                           }),
                                           this, nullptr));

    headerBar_ = gtk_header_bar_new();
    // Sunk to a reference of our own so the header bar object outlives the window it is set on,
    // for the headerBar() accessor and the final unref.
    g_object_ref_sink(headerBar_);
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(headerBar_), TRUE);
    // Minimising is how the window waits in the task bar; keep its button.
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(headerBar_), "icon:minimize,close");
    gtk_header_bar_set_title(GTK_HEADER_BAR(headerBar_), gtk_window_get_title(window));
    menuButton_ = gtk_menu_button_new();
    gtk_widget_set_tooltip_text(menuButton_, "Menu");
    gtk_button_set_image(GTK_BUTTON(menuButton_), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    // A reference of our own keeps the button alive for rebuild and the destructor even if the
    // header bar is destroyed with the window.
    g_object_ref(menuButton_);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(headerBar_), menuButton_);
    gtk_widget_show_all(headerBar_);
    gtk_window_set_titlebar(window, headerBar_);
    // Only a flag is set: the destructor uses it to skip GTK calls on a window that no longer has
    // its title bar or accelerator group.
    g_signal_connect(gtkWindow_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<GtkWindowMenu*>(self)->windowDestroyed_ = true;
                     }),
                     this);

    // Both reactions run with `this` captured, which is why the destructor removes this observer
    // before anything else.
    observation_ = application_.addObserver([this](Application&, ApplicationChange change) {
        if (change == ApplicationChange::mainMenu) rebuild();
        if (change == ApplicationChange::iconImage) applyIcon();
    });
    // Builds the menu and the icon list once, since the observer fires only on later changes.
    rebuild();
    applyIcon();
}

GtkWindowMenu::~GtkWindowMenu() {
    // Removed first so no rebuild or applyIcon can run on a half-released object.
    application_.removeObserver(observation_);
    // Disconnects the destroy handler; the accelerator closure lives on the accel group and goes
    // with it.
    g_signal_handlers_disconnect_by_data(gtkWindow_, this);
    // A window already destroyed took its title bar and shortcuts with it.
    if (!windowDestroyed_) {
        gtk_window_remove_accel_group(GTK_WINDOW(gtkWindow_), accelerators_);
        if (menu_) gtk_menu_button_set_popup(GTK_MENU_BUTTON(menuButton_), nullptr);
    }
    // Unreferenced in any case: these are our own references, held whether or not the window was
    // destroyed.
    g_object_unref(accelerators_);
    g_object_unref(menuButton_);
    g_object_unref(headerBar_);
    g_object_unref(gtkWindow_);
}

void GtkWindowMenu::rebuild() {
    // The old items' shortcuts go with them.
    if (menu_) gtk_menu_button_set_popup(GTK_MENU_BUTTON(menuButton_), nullptr);
    // A fresh menu every time; the old one is dropped by replacing the button's popup below.
    menu_ = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu_), accelerators_);
    // Collected locally and moved into choices_ only after the new popup is set, so every pointer
    // handed to a signal stays valid as long as its menu item can fire.
    std::vector<std::unique_ptr<Choice>> choices;
    const auto& bar = application_.mainMenu();
    bool any = false;
    // Every submenu's items go into one flat menu in main-menu order; bar items without a submenu
    // add nothing, and a null main menu gives an empty menu.
    for (std::size_t s = 0; bar && s < bar->numberOfItems(); ++s) {
        const auto& submenu = bar->itemAt(s)->submenu();
        if (!submenu) continue;
        for (std::size_t i = 0; i < submenu->numberOfItems(); ++i) {
            const auto item = submenu->itemAt(i);
            GtkWidget* widget = nullptr;
            if (item->isSeparatorItem()) {
                widget = gtk_separator_menu_item_new();
            } else {
                widget = gtk_menu_item_new_with_label(item->title().c_str());
                gtk_widget_set_sensitive(widget, item->isEnabled());
                // The indices, not the item, are stored: choose resolves them against whatever the
                // main menu holds at activation time.
                auto choice = std::make_unique<Choice>(Choice{this, s, i});
                g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                     auto* c = static_cast<Choice*>(data);
                                     c->owner->choose(c->submenu, c->index);
                                 }),
                                 choice.get());
                choices.push_back(std::move(choice));
                // Only items whose equivalent maps to a key get an accelerator; GTK_ACCEL_VISIBLE
                // shows it beside the label.
                if (const guint key = keyFor(item->keyEquivalent()))
                    gtk_widget_add_accelerator(widget, "activate", accelerators_, key,
                                               modifiersFor(item->keyEquivalentModifierMask()), GTK_ACCEL_VISIBLE);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
            // Separators count too, so a menu of separators alone still shows the button.
            any = true;
        }
    }
    gtk_widget_show_all(menu_);
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(menuButton_), menu_);
    // With nothing to show, the button is hidden rather than opening an empty menu.
    gtk_widget_set_visible(menuButton_, any);
    // The old menu (destroyed by the button) no longer calls its choices.
    choices_ = std::move(choices);
}

// The main menu may have changed since the menu was built, so both indices are checked again and
// an out-of-range pair does nothing.
void GtkWindowMenu::choose(std::size_t submenu, std::size_t index) {
    const auto bar = application_.mainMenu();
    if (!bar || submenu >= bar->numberOfItems()) return;
    const auto menu = bar->itemAt(submenu)->submenu();
    if (menu && index < menu->numberOfItems()) (void)menu->performActionForItem(index);
}

void GtkWindowMenu::closeWindow() {
    // The model window is held weakly; if it is already gone, Ctrl+W does nothing.
    if (auto window = window_.lock()) window->performClose();
}

// Builds one pixbuf per size in kWindowIconSides, skipping sizes for which makePixbuf returns
// null; with no application icon the list is empty, which clears the icons.
void GtkWindowMenu::applyIcon() {
    GList* icons = nullptr;
    if (auto image = application_.applicationIconImage()) {
        for (int side : kWindowIconSides)
            if (GdkPixbuf* pixbuf = makePixbuf(*image, side)) icons = g_list_append(icons, pixbuf);
    }
    // The default list too, so that dialogs (About) carry the icon.
    gtk_window_set_icon_list(GTK_WINDOW(gtkWindow_), icons);
    // Set as the process default as well, so windows that never get their own list (such as the
    // About dialog) show the same icon.
    gtk_window_set_default_icon_list(icons);
    // Frees the list and drops the references makePixbuf handed over, now that GTK has been given
    // the pixbufs.
    g_list_free_full(icons, g_object_unref);
}

}  // namespace halvo
