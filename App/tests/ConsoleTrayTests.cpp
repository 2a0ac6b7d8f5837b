// Runs the built HalvoVPNMac with a display and a private session bus on
// which the test is the StatusNotifierWatcher, and plays the panel: reads
// the tray item and its menu as a panel does, and clicks its items.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "App/Desktop/TrayPresentation.h"
#include "Platform/Foundation/UniqueFd.h"
#include "Platform/StatusNotifier/StatusNotifierItem.h"
#include "Platform/StatusNotifier/tests/SessionBusTesting.h"

// The test's own environment, copied and filtered in startApp.
extern char** environ;

namespace halvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Goes three directories up from the running test executable; on failure it returns an empty path.
fs::path trayBinaryDir() {
    std::error_code error;
    const auto self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self.parent_path().parent_path().parent_path();
}

// The application as a child: JSON lines in, JSON lines out.
class AppProcess {
public:
    // Starts the program with "--console", with stdin, stdout and stderr on pipes. Any failure
    // leaves pid_ at -1, so started() reports false.
    AppProcess(const fs::path& program, const std::vector<std::string>& environment) {
        std::vector<std::string> env = environment;
        std::vector<char*> envp;
        // posix_spawn needs mutable char pointers, so the strings are copied into env and stay
        // alive until the spawn.
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string path = program.string(), console = "--console";
        char* argv[] = {path.data(), console.data(), nullptr};
        int in[2], out[2], err[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child; only the dup2 copies on 0, 1
        // and 2 survive the exec.
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
        // The child's ends are closed when the constructor returns, so once the child exits the
        // output pipes reach end of file.
        UniqueFd inRead(in[0]), outWrite(out[1]), errWrite(err[1]);
        input_ = UniqueFd(in[1]);
        output_ = UniqueFd(out[0]);
        errors_ = UniqueFd(err[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
        // posix_spawn takes argv[0] as a path with no PATH search.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Kills and reaps a child still running; waitExit sets pid_ to -1, so it is never reaped
    // twice.
    ~AppProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    [[nodiscard]] bool started() const { return pid_ > 0; }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(input_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Reads output until a line satisfies `match` (searching from `from`);
    // its index, or none after `limit`.
    std::optional<std::size_t> waitFor(const std::function<bool(const json&)>& match, std::size_t from = 0,
                                       std::chrono::milliseconds limit = 20s) {
        // Each round rescans from `from`, so lines read before the call also count, and the index
        // returned points into lines().
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            for (std::size_t i = from; i < lines_.size(); ++i)
                if (match(lines_[i])) return i;
            // read returns false only once both outputs are closed, so an ended child stops the
            // wait before the deadline.
            if (std::chrono::steady_clock::now() > deadline || !read(200)) return std::nullopt;
        }
    }

    // Waits for the exit status (-1: killed or not ended in time).
    int waitExit(std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Drains both pipes until each reaches end of file, which the child's exit causes, or
        // until the deadline.
        while (output_ || errors_) {
            if (std::chrono::steady_clock::now() > deadline) break;
            read(200);
        }
        // Still open after the deadline: the child is killed, waitpid then reports a signal and
        // the result is -1.
        if (output_ || errors_) {
            ::kill(pid_, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    [[nodiscard]] const std::vector<json>& lines() const { return lines_; }
    [[nodiscard]] const std::string& standardError() const { return standardError_; }

private:
    // False once both outputs ended.
    bool read(int timeoutMs) {
        std::vector<pollfd> fds;
        if (output_) fds.push_back({output_.get(), POLLIN, 0});
        if (errors_) fds.push_back({errors_.get(), POLLIN, 0});
        if (fds.empty()) return false;
        if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return true;
        for (const auto& p : fds) {
            if (!p.revents) continue;
            char buffer[65536];
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            // Decided before any reset, because a reset output_ would no longer match.
            const bool isOut = output_ && p.fd == output_.get();
            // Zero or a read error is taken as the end of that stream.
            if (n <= 0) {
                (isOut ? output_ : errors_).reset();
                continue;
            }
            if (!isOut) {
                standardError_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
                // Parsing without exceptions yields a discarded value on bad JSON; it is flagged
                // as a failure but still stored, so indices stay in step with stdout lines.
                auto value = json::parse(pending_.substr(0, end), nullptr, false);
                EXPECT_FALSE(value.is_discarded()) << pending_.substr(0, end);
                lines_.push_back(std::move(value));
                pending_.erase(0, end + 1);
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    UniqueFd input_, output_, errors_;
    std::string pending_;
    std::vector<json> lines_;
    std::string standardError_;
};

// One entry of the exported menu as a panel reads it.
struct PanelEntry {
    // Defaults stand whenever the exported properties leave a key out.
    int id = 0;
    std::string type;
    std::string label;
    bool enabled = true;
    std::string shortcut;  // printed GVariant text, empty when none
};

class ConsoleTrayTest : public ::testing::Test {
protected:
    // Skips instead of failing when the built files, a display or a private bus are missing; the
    // temporary directory becomes the child's home.
    void SetUp() override {
        bundle_ = trayBinaryDir() / "App";
        if (!fs::exists(bundle_ / "HalvoVPNMac") || !fs::exists(bundle_ / "Info.json"))
            GTEST_SKIP() << "the bundle is not built at " << bundle_ << " (target HalvoVPNBundle)";
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "needs a display: run under Xvfb (scripts/test.sh starts one)";
        if (auto why = bus_.start()) GTEST_SKIP() << *why;
        char dir[] = "/tmp/halvo-console-tray-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        home_ = dir;
    }
    void TearDown() override {
        // The watcher lives on the private bus, so it is stopped before the bus.
        watcher_.stop();
        bus_.stop();
        std::error_code error;
        if (!home_.empty()) fs::remove_all(home_, error);
    }

    // Copies the environment but drops HOME, the bundle variable, the bus address and every XDG_
    // variable, then sets them to the temporary home, its config and data directories and the
    // private bus.
    std::unique_ptr<AppProcess> startApp() {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string variable = *entry;
            const std::string name = variable.substr(0, variable.find('='));
            if (name == "HALVO_BUNDLE" || name == "HOME" || name == "DBUS_SESSION_BUS_ADDRESS" ||
                name.rfind("XDG_", 0) == 0)
                continue;
            environment.push_back(variable);
        }
        environment.push_back("HALVO_BUNDLE=" + bundle_.string());
        environment.push_back("HOME=" + home_.string());
        environment.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
        environment.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_.address());
        auto app = std::make_unique<AppProcess>(bundle_ / "HalvoVPNMac", environment);
        EXPECT_TRUE(app->started());
        return app;
    }

    // Calls GetLayout for the root (id 0) at any depth with no property filter. Child 1 of the
    // reply is the root layout, child 2 of the root is its array of variant-boxed items, and each
    // item holds an id and a property dictionary.
    std::vector<PanelEntry> readMenu() {
        auto reply = watcher_.call(pump_, service_, kStatusNotifierMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        EXPECT_TRUE(reply.value) << reply.error;
        std::vector<PanelEntry> entries;
        if (!reply.value) return entries;
        GVariant* root = g_variant_get_child_value(reply.value, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            PanelEntry entry;
            GVariant* props = nullptr;
            g_variant_get_child(child, 0, "i", &entry.id);
            props = g_variant_get_child_value(child, 1);
            const char* text = nullptr;
            if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
            if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
            gboolean enabled = TRUE;
            if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
            // Kept as printed GVariant text, so a shortcut compares as a string such as
            // [['Control', 'q']].
            if (GVariant* keys = g_variant_lookup_value(props, "shortcut", nullptr)) {
                gchar* printed = g_variant_print(keys, FALSE);
                entry.shortcut = printed;
                g_free(printed);
                g_variant_unref(keys);
            }
            entries.push_back(entry);
            // Every value taken with get_child_value or get_variant holds a reference released
            // here.
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        return entries;
    }

    std::string itemText(const char* property) {
        auto reply = watcher_.property(pump_, service_, kStatusNotifierItemPath, kStatusNotifierItemInterface, property);
        EXPECT_TRUE(reply.value) << property << " " << reply.error;
        if (!reply.value) return {};
        // ToolTip is a tuple of icon name, pixmaps, title and description; only the title is
        // returned. Every other property is read as a plain string.
        if (std::string_view(property) == "ToolTip") {
            const char* title = nullptr;
            g_variant_get(reply.value, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
            return title;
        }
        return g_variant_get_string(reply.value, nullptr);
    }

    // The colour of the icon's opaque pixels at one pixel per point.
    std::optional<std::vector<int>> iconInk() {
        auto reply = watcher_.property(pump_, service_, kStatusNotifierItemPath, kStatusNotifierItemInterface, "IconPixmap");
        if (!reply.value || g_variant_n_children(reply.value) == 0) return std::nullopt;
        gint32 width = 0, height = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(reply.value, 0, "(ii@ay)", &width, &height, &bytes);
        gsize size = 0;
        const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
        std::optional<std::vector<int>> ink;
        for (gsize i = 0; i + 3 < size; i += 4)
            if (data[i] == 255) {
                ink = std::vector<int>{data[i + 1], data[i + 2], data[i + 3]};
                break;
            }
        g_variant_unref(bytes);
        return ink;
    }

    // Sends a dbusmenu "clicked" event with int32 0 as data and timestamp 0; true once any reply
    // arrives.
    bool click(int id) {
        auto reply = watcher_.call(pump_, service_, kStatusNotifierMenuPath, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        return reply.value != nullptr;
    }

    // Returns the first entry with an exactly equal label, or -1 and a recorded failure.
    static int idOf(const std::vector<PanelEntry>& menu, const std::string& label) {
        for (const auto& entry : menu)
            if (entry.label == label) return entry.id;
        ADD_FAILURE() << "no menu entry " << label;
        return -1;
    }

    fs::path bundle_;
    fs::path home_;
    testing::PrivateSessionBus bus_;
    testing::TestStatusNotifierWatcher watcher_;
    // Bus name of the registered item, set by the test once registration is seen.
    std::string service_;
    // Nothing of the test itself needs a loop: the application is another process.
    testing::Pump pump_ = [](const std::function<bool()>& done) {
        // Polls `done` every 5 ms for up to 15 s; a timeout just returns, so callers check the
        // state afterwards.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    };
};

TEST_F(ConsoleTrayTest, ThePanelShowsTheTrayItemAndItsMenuRunsTheScriptsActionsAndTheQuit) {
    // start returns a falsy value on success, hence ASSERT_FALSE.
    ASSERT_FALSE(watcher_.start(bus_.address()));
    auto app = startApp();
    app->send(R"({"listen": "halvoDesktopAction"})");
    pump_([&] { return !watcher_.registered().empty(); });
    ASSERT_EQ(watcher_.registered().size(), 1u) << app->standardError();
    service_ = watcher_.registered()[0];

    // Before any "updateTray".
    EXPECT_EQ(itemText("ToolTip"), "HalvoVPN: Disconnected");
    EXPECT_EQ(itemText("IconAccessibleDesc"), "HalvoVPN, Disconnected");
    auto menu = readMenu();
    // Before any update the menu has 8 entries; after it, a server line makes 9.
    ASSERT_EQ(menu.size(), 8u);
    EXPECT_EQ(menu[0].label, "HalvoVPN \u00B7 Disconnected");
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_EQ(menu[1].type, "separator");
    EXPECT_EQ(menu[2].label, "Connect");
    EXPECT_FALSE(menu[2].enabled);

    // The state is JSON passed as a string argument, so its quotes are escaped inside the outer
    // request.
    const std::string tray =
        R"({\"state\":\"connected\",\"health\":\"online\",\"server\":\"Berlin_2\",\"action\":\"Disconnect\",\"canConnect\":true})";
    app->send(R"({"id": "tray", "call": "HalvoDesktop.invoke", "args": ["updateTray", ")" + tray + R"("]})");
    ASSERT_TRUE(app->waitFor([](const json& line) { return line.value("id", json()) == "tray"; }))
        << app->standardError();

    EXPECT_EQ(itemText("ToolTip"), "HalvoVPN: Protected");
    EXPECT_EQ(itemText("IconAccessibleDesc"), "HalvoVPN, Protected");
    const auto ink = iconInk();
    ASSERT_TRUE(ink) << "the icon has no opaque pixel";
    const Color protectedInk = trayInk(TrayPresentation::protected_);
    const double expected[] = {protectedInk.red * 255, protectedInk.green * 255, protectedInk.blue * 255};
    // The expected colour is trayInk's 0..1 channels scaled to 0..255; a tolerance of 2 absorbs
    // rounding.
    for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR((*ink)[channel], expected[channel], 2.0) << channel;

    menu = readMenu();
    struct Expected {
        const char* type;
        const char* label;
        bool enabled;
    } expectedMenu[] = {
        {"standard", "HalvoVPN \u00B7 Protected", false},
        {"standard", "Berlin__2", false},  // a single underscore would be a mnemonic
        {"separator", "", false},
        {"standard", "Disconnect", true},
        {"standard", "Open HalvoVPN", true},
        {"standard", "Servers\u2026", true},
        {"standard", "Settings\u2026", true},
        {"separator", "", false},
        {"standard", "Quit HalvoVPN", true},
    };
    ASSERT_EQ(menu.size(), std::size(expectedMenu));
    for (std::size_t i = 0; i < menu.size(); ++i) {
        EXPECT_EQ(menu[i].type, expectedMenu[i].type) << i;
        EXPECT_EQ(menu[i].label, expectedMenu[i].label) << i;
        EXPECT_EQ(menu[i].enabled, expectedMenu[i].enabled) << i;
        // Only index 8, the quit entry, carries a shortcut.
        EXPECT_EQ(menu[i].shortcut, i == 8 ? "[['Control', 'q']]" : "") << i;
    }

    // A click on "Servers…" reaches the script.
    const std::size_t before = app->lines().size();
    ASSERT_TRUE(click(idOf(menu, "Servers\u2026")));
    EXPECT_TRUE(app->waitFor(
        [](const json& line) { return line == json{{"event", "halvoDesktopAction"}, {"body", "servers"}}; }, before))
        << json(app->lines()).dump(1);

    // "Quit HalvoVPN" runs the quit flow: no event, the item leaves, the application ends.
    const std::size_t beforeQuit = app->lines().size();
    ASSERT_TRUE(click(idOf(menu, "Quit HalvoVPN")));
    EXPECT_EQ(app->waitExit(), 0) << app->standardError();
    std::vector<json> tail(app->lines().begin() + static_cast<std::ptrdiff_t>(beforeQuit), app->lines().end());
    std::vector<json> flow;
    for (const auto& line : tail) {
        EXPECT_FALSE(line.contains("event")) << line;
        if (line.value("ui", "") == "application") flow.push_back(line["application"]);
        if (line.value("ui", "") == "statusItem" && line["statusItem"].value("removed", false)) flow.push_back("removed");
    }
    // Expected order: termination pending, then the item removed, then terminated, with no event
    // line anywhere in between.
    EXPECT_EQ(flow, (std::vector<json>{{{"active", true}, {"terminationPending", true}, {"terminated", false}},
                                       "removed",
                                       {{"active", true}, {"terminationPending", false}, {"terminated", true}}}))
        << json(tail).dump(1);
    // After exit the item's bus name has no owner, so the panel no longer sees it.
    EXPECT_FALSE(watcher_.hasOwner(pump_, service_));
}

TEST_F(ConsoleTrayTest, WithoutAWatcherItSaysSoOnceAndGoesOn) {
    // No watcher is started here, so nothing on the bus can register the item.
    auto app = startApp();
    ASSERT_TRUE(app->waitFor([](const json& line) { return line.contains("ready"); }));
    // The bus is asked in the background: the answer comes while the application goes on.
    EXPECT_TRUE(app->waitFor([](const json& line) { return line.value("ui", "") == "trayItem"; }));
    app->send(R"({"id": 1, "call": "HalvoDesktop.invoke", "args": ["updateTray", "{}"]})");
    ASSERT_TRUE(app->waitFor([](const json& line) { return line.value("id", json()) == 1; }));
    app->send(R"({"ui": "quit"})");
    EXPECT_EQ(app->waitExit(), 0) << app->standardError();
    const std::string message = "no StatusNotifierWatcher on the session bus: the tray item is not shown";
    std::vector<json> said;
    for (const auto& line : app->lines())
        if (line.value("ui", "") == "trayItem") said.push_back(line);
    // Exactly one trayItem line is allowed, with shown false and the reason.
    EXPECT_EQ(said, (std::vector<json>{{{"ui", "trayItem"}, {"trayItem", {{"shown", false}, {"reason", message}}}}}));
    EXPECT_NE(app->standardError().find("HalvoVPNMac: " + message), std::string::npos) << app->standardError();
    // find and rfind agree only when the message appears once in stderr.
    EXPECT_EQ(app->standardError().find(message), app->standardError().rfind(message)) << "said once";
}

}  // namespace
}  // namespace halvo
