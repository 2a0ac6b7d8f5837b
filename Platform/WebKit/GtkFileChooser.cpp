/*
 * Answers a web view's file-chooser requests with either GTK's own chooser dialog or a
 * GtkFileChooserNative that goes through the desktop portal. show builds a sheet that keeps itself
 * alive through self_ while the chooser is up. The GTK signal handlers pass that raw pointer back
 * into finish. finish runs once: it disconnects and destroys the chooser, drops the self-reference
 * and calls the answer. handleFileChoosers gives each view its own ViewChoosers, and
 * runFileChooser uses it to refuse a second request while one sheet is still open.
 */
#include "Platform/WebKit/GtkFileChooser.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace halvo {

namespace {

// Empty until a test sets it; show calls it after every chooser it shows.
std::function<void(FileChooserSheet&)>& shownHook() {
    static std::function<void(FileChooserSheet&)> hook;
    return hook;
}

// With no filters in the options, none are added and every file is listed.
void addFilters(GtkFileChooser* chooser, const FileChooserOptions& options) {
    for (const auto& wanted : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, wanted.name.c_str());
        for (const auto& pattern : wanted.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// Inside the parent's size where it can be, never smaller than a chooser
// stays usable.
void sizeToParent(GtkWindow* dialog, GtkWindow* parent) {
    // Used when there is no parent. For example, a 1000×600 parent gives 976 clamped to 900 by
    // 520, and a 300×300 parent gives 360×360.
    int width = 420, height = 740;
    if (parent) gtk_window_get_size(parent, &width, &height);
    gtk_window_set_default_size(dialog, std::clamp(width - 24, 360, 900), std::clamp(height - 80, 360, 700));
}

// The chooser dialog sizes itself from its own idea of a good size (or the
// size last saved in GTK's settings) as it is shown, over the default size
// given before: asked again once shown, it takes the window's measure.
void resizeToParent(GtkWindow* dialog, GtkWindow* parent) {
    int width = 420, height = 740;
    if (parent) gtk_window_get_size(parent, &width, &height);
    const int dialogWidth = std::clamp(width - 24, 360, 900), dialogHeight = std::clamp(height - 80, 360, 700);
    gtk_window_resize(dialog, dialogWidth, dialogHeight);
    // Placed for the size it first had: centred again over the window.
    if (!parent) return;
    // Centring uses the larger of the requested and minimum sizes, so a dialog that cannot shrink
    // that far still centres on its real size.
    int minimumWidth = 0, minimumHeight = 0;
    gtk_widget_get_preferred_width(GTK_WIDGET(dialog), &minimumWidth, nullptr);
    gtk_widget_get_preferred_height(GTK_WIDGET(dialog), &minimumHeight, nullptr);
    int x = 0, y = 0;
    gtk_window_get_position(parent, &x, &y);
    gtk_window_move(dialog, x + (width - std::max(dialogWidth, minimumWidth)) / 2,
                    y + (height - std::max(dialogHeight, minimumHeight)) / 2);
}

// The name is copied into the path before GTK's string is freed; no filename gives nullopt.
std::optional<std::filesystem::path> chosenFile(GtkFileChooser* chooser) {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    if (!name) return std::nullopt;
    std::filesystem::path path(name);
    g_free(name);
    return path;
}

}  // namespace

struct FileChooserSheet::Signals {
    static void response(GtkDialog* dialog, gint response, gpointer data) {
        auto* sheet = static_cast<FileChooserSheet*>(data);
        // Only ACCEPT yields a path; cancel, close or any other response answers with nullopt.
        sheet->finish(response == GTK_RESPONSE_ACCEPT ? chosenFile(GTK_FILE_CHOOSER(dialog)) : std::nullopt);
    }
    static void nativeResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* sheet = static_cast<FileChooserSheet*>(data);
        sheet->finish(response == GTK_RESPONSE_ACCEPT ? chosenFile(GTK_FILE_CHOOSER(dialog)) : std::nullopt);
    }
    // The parent went away and took the dialog with it.
    static void destroyed(GtkWidget*, gpointer data) {
        auto* sheet = static_cast<FileChooserSheet*>(data);
        // Cleared first so finish does not destroy a widget that is already being destroyed.
        sheet->dialog_ = nullptr;
        sheet->finish(std::nullopt);
    }
};

std::shared_ptr<FileChooserSheet> FileChooserSheet::show(GtkWindow* parent, const FileChooserOptions& options,
                                                         Answer answer, bool portal) {
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<FileChooserSheet> sheet(new FileChooserSheet());
    sheet->answer_ = std::move(answer);
    // This cycle keeps the sheet alive while shown even if the caller drops the returned pointer;
    // finish breaks it.
    sheet->self_ = sheet;
    if (portal) {
        GtkFileChooserNative* native = gtk_file_chooser_native_new(options.title.c_str(), parent,
                                                                   GTK_FILE_CHOOSER_ACTION_OPEN,
                                                                   options.acceptLabel.c_str(), "_Cancel");
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
        // Local files only, so chosenFile can always ask for a filename.
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(native), TRUE);
        addFilters(GTK_FILE_CHOOSER(native), options);
        g_signal_connect(native, "response", G_CALLBACK(Signals::nativeResponse), sheet.get());
        sheet->native_ = native;
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    } else {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                        "_Cancel", GTK_RESPONSE_CANCEL, options.acceptLabel.c_str(),
                                                        GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
        addFilters(GTK_FILE_CHOOSER(dialog), options);
        sizeToParent(GTK_WINDOW(dialog), parent);
        // A raw pointer is enough here because self_ keeps the sheet alive until finish
        // disconnects these handlers.
        g_signal_connect(dialog, "response", G_CALLBACK(Signals::response), sheet.get());
        g_signal_connect(dialog, "destroy", G_CALLBACK(Signals::destroyed), sheet.get());
        sheet->dialog_ = dialog;
        gtk_widget_show(dialog);
        resizeToParent(GTK_WINDOW(dialog), parent);
    }
    if (shownHook()) shownHook()(*sheet);
    return sheet;
}

FileChooserSheet::~FileChooserSheet() {
    if (dialog_) {
        // Handlers go first so destroying the widget cannot call back into an object being
        // destroyed.
        g_signal_handlers_disconnect_by_data(dialog_, this);
        gtk_widget_destroy(dialog_);
    }
    if (native_) {
        g_signal_handlers_disconnect_by_data(native_, this);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native_));
        g_object_unref(native_);
    }
}

void FileChooserSheet::cancel() { finish(std::nullopt); }

void FileChooserSheet::finish(std::optional<std::filesystem::path> path) {
    // A second response, a destroy after the answer, or cancel after either does nothing.
    if (answered_) return;
    answered_ = true;
    // Whatever the answer does, this object lives to the end of the call.
    auto keep = std::move(self_);
    if (dialog_) {
        GtkWidget* dialog = dialog_;
        dialog_ = nullptr;
        // Disconnected before destroying so the destroy handler does not run for this dialog.
        g_signal_handlers_disconnect_by_data(dialog, this);
        gtk_widget_destroy(dialog);
    }
    if (native_) {
        auto* native = static_cast<GtkFileChooserNative*>(native_);
        native_ = nullptr;
        g_signal_handlers_disconnect_by_data(native, this);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
        g_object_unref(native);
    }
    // Moved out so the answer runs once and its captures, such as a held request, are released
    // with it.
    if (auto answer = std::move(answer_)) answer(std::move(path));
}

void FileChooserSheet::setShownHookForTesting(std::function<void(FileChooserSheet&)> hook) {
    shownHook() = std::move(hook);
}

bool fileChooserPortalWanted() {
    const char* use = std::getenv("GTK_USE_PORTAL");
    // Only the exact value "1" counts; any other value falls through to the Flatpak check.
    if (use && std::strcmp(use, "1") == 0) return true;
    return ::access("/.flatpak-info", F_OK) == 0;
}

namespace {

struct ViewChoosers {
    FileChooserOptions options;
    // Weak, so a finished sheet is not kept alive by the view.
    std::weak_ptr<FileChooserSheet> open;
};

gboolean runFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer data) {
    auto* choosers = static_cast<ViewChoosers*>(data);
    // Returning TRUE marks the request as handled, so WebKit's default chooser never opens; a
    // request that arrives while a sheet is open is cancelled.
    if (auto current = choosers->open.lock(); current && current->open()) {
        webkit_file_chooser_request_cancel(request);
        return TRUE;
    }
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // Without a real toplevel window, the chooser is shown unparented and centred on the screen.
    GtkWindow* parent = top && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    // This reference is balanced by the unref in the answer, which finish calls at most once.
    g_object_ref(request);
    choosers->open = FileChooserSheet::show(
        parent, choosers->options,
        [request](std::optional<std::filesystem::path> chosen) {
            if (chosen) {
                const std::string file = chosen->string();
                // WebKit takes a null-terminated array, here holding one file.
                const gchar* files[] = {file.c_str(), nullptr};
                webkit_file_chooser_request_select_files(request, files);
            } else {
                webkit_file_chooser_request_cancel(request);
            }
            g_object_unref(request);
        },
        fileChooserPortalWanted());
    return TRUE;
}

}  // namespace

void handleFileChoosers(WebKitWebView* view, FileChooserOptions options) {
    // The destroy-notify deletes ViewChoosers when the handler is disconnected or the view is
    // finalised.
    g_signal_connect_data(view, "run-file-chooser", G_CALLBACK(runFileChooser), new ViewChoosers{std::move(options), {}},
                          [](gpointer data, GClosure*) { delete static_cast<ViewChoosers*>(data); }, GConnectFlags(0));
}

}  // namespace halvo
