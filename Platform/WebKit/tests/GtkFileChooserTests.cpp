// The file chooser a page's file input opens: modal to its window and
// sized for it, filtered, answered exactly once.
#include "Platform/WebKit/GtkFileChooser.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <vector>

#include "Platform/WebKit/tests/DisplayTesting.h"

namespace halvo {
namespace {

// The options every sheet here is shown with: a title, an accept label whose underscore marks a
// mnemonic, and one named filter with two glob patterns, which the first test finds as the
// dialog's only filter.
const FileChooserOptions kProfiles{"Add an OpenVPN Profile", "_Add", {{"OpenVPN profiles", {"*.ovpn", "*.conf"}}}};

// Each test gets a fresh 420 by 740 top-level window to parent the chooser and a per-process
// temporary directory for files to pick. answers_ records every completion call, so tests can
// count the answers.
class GtkFileChooserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown still runs after a skip, which is why it checks window_ for null.
        if (auto why = testing::webEngineUnavailable()) GTEST_SKIP() << *why;
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 420, 740);
        gtk_widget_show(window_);
        // Keyed by process id, so test binaries running at the same time use separate directories.
        dir_ = std::filesystem::temp_directory_path() / ("halvo-chooser-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (window_) gtk_widget_destroy(window_);
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of teardown.
        std::filesystem::remove_all(dir_, ignored);
    }
    // Each answer, a path or nullopt for none, is appended to answers_, so its size shows how many
    // times the sheet answered.
    std::shared_ptr<FileChooserSheet> show() {
        return FileChooserSheet::show(GTK_WINDOW(window_), kProfiles,
                                      [this](std::optional<std::filesystem::path> path) { answers_.push_back(path); },
                                      false);
    }
    // Handles only events that are already pending and never blocks; waitFor is for work that GTK
    // finishes later.
    static void settle() {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    }
    // GTK's chooser checks the chosen file and loads folders asynchronously.
    static bool waitFor(const std::function<bool()>& done) {
        // Polls done between non-blocking iterations and sleeps 2 ms when nothing is pending, so
        // the loop does not spin. After 10 seconds it returns false, letting the caller's ASSERT
        // fail instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            g_main_context_iteration(nullptr, FALSE);
            if (!g_main_context_pending(nullptr)) g_usleep(2000);
        }
        return true;
    }
    static std::optional<std::filesystem::path> selected(GtkWidget* dialog) {
        // Returns nullopt while nothing is selected; the GLib string is freed once it has been
        // copied into the path.
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (!name) return std::nullopt;
        std::filesystem::path path(name);
        g_free(name);
        return path;
    }

    GtkWidget* window_ = nullptr;
    std::filesystem::path dir_;
    std::vector<std::optional<std::filesystem::path>> answers_;
};

TEST_F(GtkFileChooserTest, IsModalToItsWindowSizedForItAndFilteredToProfiles) {
    auto sheet = show();
    GtkWidget* dialog = sheet->dialog();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window_));
    // The size it really takes once on screen: the chooser's own idea of a
    // good size (over 1000 points wide) must not win over the window's.
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!gtk_widget_get_mapped(dialog) && g_get_monotonic_time() < deadline) gtk_main_iteration_do(FALSE);
    ASSERT_TRUE(gtk_widget_get_mapped(dialog));
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    // Reading the GdkWindow gives the size actually allocated on screen, after waiting for mapping
    // and draining events, rather than the requested size.
    GdkWindow* shown = gtk_widget_get_window(dialog);
    ASSERT_TRUE(shown);
    const int width = gdk_window_get_width(shown), height = gdk_window_get_height(shown);
    // No narrower than the chooser can be laid out (its places and columns
    // take a little more than the 420-point window).
    int minimumWidth = 0;
    gtk_widget_get_preferred_width(dialog, &minimumWidth, nullptr);
    // The cap is the larger of 420 and the layout minimum. With a minimum of 440, a width up to
    // 440 passes; with a minimum of 300, the width must stay within 420.
    EXPECT_LE(width, std::max(420, minimumWidth));
    EXPECT_LE(width, 600);
    EXPECT_LE(height, 740);
    EXPECT_GE(width, 360);

    // Only the list is freed; the filter it points to still belongs to the dialog, which stays
    // alive until the cancel below.
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
    ASSERT_EQ(g_slist_length(filters), 1u);
    auto* filter = GTK_FILE_FILTER(filters->data);
    g_slist_free(filters);
    auto passes = [&](const char* name) {
        // Only the display name is filled in, so only the name patterns decide; work.ovpn.bak
        // fails because a pattern must match the whole name.
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name;
        return gtk_file_filter_filter(filter, &info) != FALSE;
    };
    EXPECT_TRUE(passes("work.ovpn"));
    EXPECT_TRUE(passes("home.conf"));
    EXPECT_FALSE(passes("notes.txt"));
    EXPECT_FALSE(passes("work.ovpn.bak"));
    sheet->cancel();
}

TEST_F(GtkFileChooserTest, AnswersOnceWithTheChosenFileOrNone) {
    const auto profile = dir_ / "test-server.ovpn";
    std::ofstream(profile) << "client\n";

    auto chosen = show();
    ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chosen->dialog()), profile.c_str()));
    // Selection is confirmed through the chooser itself before accepting, so the accept response
    // carries the chosen file.
    ASSERT_TRUE(waitFor([&] { return selected(chosen->dialog()) == profile; }));
    gtk_dialog_response(GTK_DIALOG(chosen->dialog()), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(waitFor([&] { return !answers_.empty(); }));
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_EQ(answers_[0], profile);
    // Once answered, the sheet is closed and drops its dialog, and a later cancel adds no second
    // answer.
    EXPECT_FALSE(chosen->open());
    EXPECT_EQ(chosen->dialog(), nullptr) << "the dialog is gone once answered";
    chosen->cancel();
    EXPECT_EQ(answers_.size(), 1u) << "answered once";

    auto cancelled = show();
    gtk_dialog_response(GTK_DIALOG(cancelled->dialog()), GTK_RESPONSE_CANCEL);
    settle();
    ASSERT_EQ(answers_.size(), 2u);
    EXPECT_EQ(answers_[1], std::nullopt);

    // The window goes away while the chooser is open: answered as
    // cancelled, with nothing left behind.
    std::weak_ptr<FileChooserSheet> orphan = show();
    // Only a weak_ptr is kept here, so its expiry after settle shows that nothing still holds the
    // sheet once it has answered for the destroyed window.
    gtk_widget_destroy(window_);
    // Cleared so TearDown does not destroy the window a second time.
    window_ = nullptr;
    settle();
    ASSERT_EQ(answers_.size(), 3u);
    EXPECT_EQ(answers_[2], std::nullopt);
    EXPECT_TRUE(orphan.expired());
}

TEST_F(GtkFileChooserTest, TestsSeeEveryChooserShown) {
    std::vector<FileChooserSheet*> shown;
    FileChooserSheet::setShownHookForTesting([&](FileChooserSheet& sheet) { shown.push_back(&sheet); });
    auto sheet = show();
    // Cleared at once, so later sheets never call into a lambda that captures this test's local
    // vector.
    FileChooserSheet::setShownHookForTesting(nullptr);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], sheet.get());
    sheet->cancel();
}

}  // namespace
}  // namespace halvo
