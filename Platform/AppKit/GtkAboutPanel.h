#pragma once

// The application's standard About panel (Application::aboutPanel) shown as
// a GtkAboutDialog: name, version (the short version, with the build in
// brackets when they differ), the application icon as its logo, and the
// credits as a label under the dialog's own text, whose links open in the
// person's browser. Closing the dialog closes the panel; ordering the
// panel out closes the dialog. Needs GTK (gtkDisplayAvailable). Main thread.

#include <memory>
#include <string>

#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/AttributedString.h"

typedef struct _GtkWidget GtkWidget;

namespace halvo {

// The credits as Pango markup: text escaped, links as <a href>, small
// system text as <small>.
[[nodiscard]] std::string creditsMarkup(const AttributedString& credits);

class GtkAboutPanel {
public:
    explicit GtkAboutPanel(Application& application);
    ~GtkAboutPanel();
    GtkAboutPanel(const GtkAboutPanel&) = delete;
    GtkAboutPanel& operator=(const GtkAboutPanel&) = delete;

    // The dialog while it is shown, else null.
    [[nodiscard]] GtkWidget* dialog() const { return dialog_; }
    // The credits label inside it, else null.
    [[nodiscard]] GtkWidget* creditsLabel() const { return credits_; }

    // For the dialog's signal.
    void dialogClosed();

private:
    void update();
    void open(const AboutPanel& panel);
    void close();

    Application& application_;
    ObserverToken observation_{};
    GtkWidget* dialog_ = nullptr;
    GtkWidget* credits_ = nullptr;
};

}  // namespace halvo
