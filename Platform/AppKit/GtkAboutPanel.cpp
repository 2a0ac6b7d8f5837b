/*
 * Mirrors the application's About panel in a single GTK about dialog. An observer rebuilds or
 * closes the dialog on each aboutPanel change, and closing the dialog tells the application to
 * close the panel. The dialog is held by a sunk reference and torn down only in close(). Credits
 * become a wrapped, centred Pango markup label packed at the end of the dialog's content area.
 */
#include "Platform/AppKit/GtkAboutPanel.h"

#include <gtk/gtk.h>

#include "Platform/AppKit/GtkPixbuf.h"

namespace halvo {

namespace {

constexpr int kLogoSide = 128;

// Escapes markup characters so that run text and links cannot open tags; a null result gives an
// empty string.
std::string escaped(const std::string& text) {
    gchar* markup = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out = markup ? markup : "";
    g_free(markup);
    return out;
}

}  // namespace

std::string creditsMarkup(const AttributedString& credits) {
    std::string markup;
    for (const auto& run : credits.runs) {
        std::string piece = escaped(run.text);
        if (run.link) piece = "<a href=\"" + escaped(*run.link) + "\">" + piece + "</a>";
        // Runs at or below 11 points get <small>, and a run without a font stays plain. The link
        // is wrapped first, so <small> encloses it.
        if (run.font && run.font->pointSize <= Font::smallSystemFontSize) piece = "<small>" + piece + "</small>";
        markup += piece;
    }
    return markup;
}

GtkAboutPanel::GtkAboutPanel(Application& application) : application_(application) {
    observation_ = application_.addObserver([this](Application&, ApplicationChange change) {
        if (change == ApplicationChange::aboutPanel) update();
    });
    // Runs once at construction, so a panel that is already open shows.
    update();
}

GtkAboutPanel::~GtkAboutPanel() {
    application_.removeObserver(observation_);
    // The observer goes first, so no change notice reaches a panel that is being destroyed.
    close();
}

void GtkAboutPanel::update() {
    const auto& panel = application_.aboutPanel();
    if (!panel) return close();
    open(*panel);
}

void GtkAboutPanel::open(const AboutPanel& panel) {
    // One dialog: asking again brings it forward with what the panel says now.
    close();
    dialog_ = gtk_about_dialog_new();
    g_object_ref_sink(dialog_);
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog_);
    gtk_about_dialog_set_program_name(about, panel.applicationName.c_str());
    std::string version = panel.version;
    // A build that differs is appended: version 1.2 with build 345 shows "1.2 (345)"; with no
    // version, just "345".
    if (!panel.buildVersion.empty() && panel.buildVersion != panel.version)
        version += version.empty() ? panel.buildVersion : " (" + panel.buildVersion + ")";
    if (!version.empty()) gtk_about_dialog_set_version(about, version.c_str());
    if (auto icon = application_.applicationIconImage()) {
        if (GdkPixbuf* logo = makePixbuf(*icon, kLogoSide)) {
            gtk_about_dialog_set_logo(about, logo);
            // The dialog keeps its own reference to the logo, so this one is dropped.
            g_object_unref(logo);
        }
    }
    gtk_window_set_title(GTK_WINDOW(dialog_), ("About " + panel.applicationName).c_str());
    if (!panel.credits.runs.empty()) {
        credits_ = gtk_label_new(nullptr);
        gtk_label_set_markup(GTK_LABEL(credits_), creditsMarkup(panel.credits).c_str());
        gtk_label_set_line_wrap(GTK_LABEL(credits_), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(credits_), 48);
        gtk_label_set_justify(GTK_LABEL(credits_), GTK_JUSTIFY_CENTER);
        gtk_widget_show(credits_);
        gtk_box_pack_end(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog_))), credits_, FALSE, FALSE, 6);
    }
    // Both signals go to dialogClosed. Returning TRUE from delete-event stops GTK from destroying
    // the window itself and leaves that to close().
    g_signal_connect(dialog_, "response", G_CALLBACK(+[](GtkDialog*, gint, gpointer self) {
                         static_cast<GtkAboutPanel*>(self)->dialogClosed();
                     }),
                     this);
    g_signal_connect(dialog_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<GtkAboutPanel*>(self)->dialogClosed();
                         return TRUE;
                     }),
                     this);
    gtk_window_present(GTK_WINDOW(dialog_));
}

void GtkAboutPanel::dialogClosed() {
    close();
    application_.closeAboutPanel();
}

void GtkAboutPanel::close() {
    if (!dialog_) return;
    // dialog_ is cleared first so that re-entrant calls find no dialog. Handlers are disconnected
    // so that destroying the dialog fires no dialogClosed.
    GtkWidget* dialog = dialog_;
    dialog_ = nullptr;
    credits_ = nullptr;
    g_signal_handlers_disconnect_by_data(dialog, this);
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
}

}  // namespace halvo
