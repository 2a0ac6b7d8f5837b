#pragma once

// GtkFileChooser: the file chooser a page's <input type="file"> opens,
// shown by us rather than by WebKit's default handler:
//  - modal to the web view's window and sized to it (not a window of its own
//    size over a small one), centred on it;
//  - filtered to the patterns the caller names;
//  - the desktop portal's chooser where GTK uses portals (GTK_USE_PORTAL=1,
//    Flatpak), GTK's own dialog otherwise;
//  - one chooser per web view at a time: a request while one is open is
//    cancelled.
// The request is answered once, with the chosen file or cancelled, also
// when the window goes away first. Main thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace halvo {

struct FileChooserFilter {
    std::string name;                   // "OpenVPN profiles (.ovpn, .conf)"
    std::vector<std::string> patterns;  // "*.ovpn", "*.conf"
};

struct FileChooserOptions {
    std::string title = "Choose a File";
    std::string acceptLabel = "_Open";
    std::vector<FileChooserFilter> filters;  // none: every file
};

// One open chooser; answers once.
class FileChooserSheet : public std::enable_shared_from_this<FileChooserSheet> {
public:
    using Answer = std::function<void(std::optional<std::filesystem::path>)>;

    // Shows a chooser over `parent` (may be none). `portal`: ask the desktop
    // portal instead of showing GTK's dialog.
    [[nodiscard]] static std::shared_ptr<FileChooserSheet> show(GtkWindow* parent, const FileChooserOptions& options,
                                                                Answer answer, bool portal);
    ~FileChooserSheet();
    FileChooserSheet(const FileChooserSheet&) = delete;
    FileChooserSheet& operator=(const FileChooserSheet&) = delete;

    [[nodiscard]] bool open() const { return !answered_; }
    // Closes the chooser as cancelled.
    void cancel();

    // GTK's dialog, when one is shown (not with the portal).
    [[nodiscard]] GtkWidget* dialog() const { return dialog_; }

    // For tests: called with every chooser shown from then on.
    static void setShownHookForTesting(std::function<void(FileChooserSheet&)> hook);

private:
    struct Signals;
    FileChooserSheet() = default;
    void finish(std::optional<std::filesystem::path> path);

    Answer answer_;
    GtkWidget* dialog_ = nullptr;  // GtkFileChooserDialog
    void* native_ = nullptr;       // GtkFileChooserNative
    bool answered_ = false;
    // Kept alive by GTK while shown; released at the answer.
    std::shared_ptr<FileChooserSheet> self_;
};

// Whether GTK would ask the desktop portal for choosers here.
[[nodiscard]] bool fileChooserPortalWanted();

// Makes `view` answer its pages' file-chooser requests with a
// FileChooserSheet over its window. For the life of the view.
void handleFileChoosers(WebKitWebView* view, FileChooserOptions options);

}  // namespace halvo
