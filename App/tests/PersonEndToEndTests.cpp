// HalvoVPN as a person uses it (root only): the built application, started
// with no options as an ordinary user in the tunnel group, on a desktop of
// the test's own (openbox on Xvfb, a private session bus with a tray
// watcher and an accessibility bus), with the tunnel service and the test
// OpenVPN server of scripts/openvpn-test-server.sh in network namespaces.
// The test reads the window through the accessibility tree (what a screen
// reader hears), clicks and types through the X server with xdotool, and
// reads the tray item over D-Bus as a panel does: a profile is added
// through the file chooser, connected with, traffic to a located address
// shows its country and the tray reads "Protected"; the tray opens the
// settings; after a quit and a new start the profile is still offered.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "App/Desktop/tests/WindowManagerSession.h"
#include "App/tests/TestServerSupport.h"
#include "Platform/Foundation/UniqueFd.h"
#include "Platform/StatusNotifier/StatusNotifierItem.h"
#include "Platform/StatusNotifier/tests/SessionBusTesting.h"

extern char** environ;

namespace halvo {
namespace {

using namespace testserver;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::optional<std::string> unavailable() {
    if (auto why = serverUnavailable()) return why;
    for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/systemd-socket-activate", "/usr/sbin/useradd",
                             "/usr/sbin/groupadd", "/usr/libexec/at-spi-bus-launcher"}) {
        if (!fs::exists(tool)) return std::string("needs ") + tool + " (scripts/setup.sh)";
    }
    if (!testing::findProgram("dbus-daemon")) return "needs dbus-daemon (Debian package dbus-daemon)";
    if (!testing::WindowManagerSession::xdotool()) return "needs xdotool (Debian package xdotool)";
    if (!fs::exists(fs::path(HALVO_SHIPPED_APP_BUNDLE) / "HalvoVPNMac")) return "the bundle is not built";
    return testing::WindowManagerSession::ensure();
}

// A process of the test's own, output to a file, ended and reaped at the end.
class Process {
public:
    Process(std::vector<std::string> arguments, const fs::path& log) {
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!exitStatus(10s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    // The exit status once it ended within `limit`.
    std::optional<int> exitStatus(std::chrono::milliseconds limit) {
        std::optional<int> result;
        eventually(
            [&] {
                int status = 0;
                if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                pid_ = -1;
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            limit);
        return result;
    }

private:
    pid_t pid_ = -1;
};

// What the accessibility tree offers of one element.
struct Element {
    std::string name;
    std::string text;
    int x = 0, y = 0, width = 0, height = 0;
};

// The accessibility bus as an assistive program reads it, fetched afresh
// each time.
class AccessibilityReader {
    static constexpr const char* kWebRoots = "/org/a11y/webkit/accessible";

public:
    ~AccessibilityReader() {
        if (connection_) g_object_unref(connection_);
    }
    [[nodiscard]] bool connect(const std::string& address) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (error) g_error_free(error);
        return connection_ != nullptr;
    }

    // Every element of every application's windows and of every web page on
    // the bus. WebKit's web processes register their pages' trees under a
    // path of their own, which the window's tree does not lead to.
    std::vector<Element> elements() {
        std::vector<Element> found;
        std::set<std::string> seen;
        walk("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", found, seen, 0);
        GVariant* names =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr);
        if (!names) return found;
        GVariantIter* iter = nullptr;
        g_variant_get(names, "(as)", &iter);
        const char* name = nullptr;
        while (g_variant_iter_next(iter, "&s", &name)) {
            if (!contains(name, "WebProcess")) continue;
            GVariant* xml = call(name, kWebRoots, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
            if (!xml) continue;
            const char* text = nullptr;
            g_variant_get(xml, "(&s)", &text);
            const std::string nodes = text;
            const std::string marker = "<node name=\"";
            for (auto at = nodes.find(marker); at != std::string::npos; at = nodes.find(marker, at + 1)) {
                const auto begin = at + marker.size();
                walk(name, std::string(kWebRoots) + "/" + nodes.substr(begin, nodes.find('"', begin) - begin), found,
                     seen, 0);
            }
            g_variant_unref(xml);
        }
        g_variant_iter_free(iter);
        g_variant_unref(names);
        return found;
    }

private:
    GVariant* call(const std::string& bus, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, bus.c_str(), path.c_str(), interface, method,
                                                      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
                                                      &error);
        if (error) g_error_free(error);
        return reply;
    }

    void walk(const std::string& bus, const std::string& path, std::vector<Element>& found,
              std::set<std::string>& seen, int depth) {
        if (depth > 80 || found.size() > 5000 || path == "/org/a11y/atspi/null" || !seen.insert(bus + path).second)
            return;
        Element element;
        if (GVariant* name = call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"))) {
            GVariant* inner = nullptr;
            g_variant_get(name, "(v)", &inner);
            if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) element.name = g_variant_get_string(inner, nullptr);
            g_variant_unref(inner);
            g_variant_unref(name);
        }
        if (GVariant* text = call(bus, path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1))) {
            const char* value = nullptr;
            g_variant_get(text, "(&s)", &value);
            element.text = value;
            g_variant_unref(text);
        }
        if (GVariant* extents = call(bus, path, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u))) {
            g_variant_get(extents, "((iiii))", &element.x, &element.y, &element.width, &element.height);
            g_variant_unref(extents);
        }
        found.push_back(element);
        GVariant* children = call(bus, path, "org.a11y.atspi.Accessible", "GetChildren", nullptr);
        if (!children) return;
        GVariantIter* iter = nullptr;
        g_variant_get(children, "(a(so))", &iter);
        const char* childBus = nullptr;
        const char* childPath = nullptr;
        std::vector<std::pair<std::string, std::string>> next;
        while (g_variant_iter_next(iter, "(&s&o)", &childBus, &childPath)) next.emplace_back(childBus, childPath);
        g_variant_iter_free(iter);
        g_variant_unref(children);
        for (const auto& [b, p] : next) walk(b.empty() ? bus : b, p, found, seen, depth + 1);
    }

    GDBusConnection* connection_ = nullptr;
};

struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

class PersonEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = unavailable()) GTEST_SKIP() << *why;
        char pattern[] = "/tmp/halvo-person-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::chmod(dir_.c_str(), 0755);

        const std::string id = std::to_string(::getpid() % 100000);
        server_ = dir_ / "server";
        const auto up = capture("bash " + serverScript().string() + " up " + server_.string() + " p" + id);
        ASSERT_TRUE(up.ok) << up.output;
        serverUp_ = true;
        clientNamespace_ = "halvo-p" + id + "-cli";
        // As systemd's defaults allow on a real machine: the unprivileged
        // application's connection check sends ICMP echoes.
        ASSERT_TRUE(
            capture("ip netns exec " + clientNamespace_ + " sysctl -qw net.ipv4.ping_group_range='0 2147483647'").ok);

        group_ = "hpg" + id;
        ASSERT_TRUE(capture("groupadd --system " + group_).ok);
        groupMade_ = true;
        const auto made = capture("useradd --system --no-create-home --shell /usr/sbin/nologin --gid nogroup "
                                  "--groups " + group_ + " hpm" + id);
        ASSERT_TRUE(made.ok) << made.output;
        const passwd* entry = ::getpwnam(("hpm" + id).c_str());
        ASSERT_NE(entry, nullptr);
        user_ = TestUser{"hpm" + id, entry->pw_uid, entry->pw_gid};
        home_ = dir_ / "home";
        for (const auto& folder : {home_, home_ / "runtime"}) {
            fs::create_directories(folder);
            ASSERT_EQ(::chown(folder.c_str(), user_.uid, user_.gid), 0);
        }
        ::chmod((home_ / "runtime").c_str(), 0700);
        profilePath_ = home_ / "test-server.ovpn";
        fs::copy_file(server_ / "client.ovpn", profilePath_);
        ASSERT_EQ(::chown(profilePath_.c_str(), user_.uid, user_.gid), 0);

        startService();
        ASSERT_FALSE(HasFatalFailure());
        startDesktopBuses();
    }

    void TearDown() override {
        apps_.clear();
        accessibilityBus_.reset();
        watcher_.stop();
        bus_.stop();
        service_.reset();
        if (!user_.name.empty()) (void)capture("userdel " + user_.name);
        if (groupMade_) (void)capture("groupdel " + group_);
        if (serverUp_) {
            if (HasFailure()) {
                std::cerr << "--- service log:\n" << readFile(dir_ / "service.log");
                std::cerr << "--- application log:\n" << readFile(dir_ / "app.log");
            }
            (void)capture("bash " + serverScript().string() + " down " + server_.string());
        }
        std::error_code error;
        if (!dir_.empty()) fs::remove_all(dir_, error);
    }

    // The service as systemd starts it: root, in the client namespace, its
    // socket passed by socket activation, root:<group> 0660.
    void startService() {
        fs::create_directories(dir_ / "run");
        socket_ = dir_ / "run" / "tunnel.sock";
        const std::string extension = HALVO_SHIPPED_TUNNEL_BUNDLE;
        service_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/ip", "netns", "exec", clientNamespace_,
                                     "/usr/bin/systemd-socket-activate", "-l", socket_.string(),
                                     "-E", "HALVO_TUNNEL_SERVICE_GROUP=" + group_,
                                     "-E", "RUNTIME_DIRECTORY=" + (dir_ / "state").string(),
                                     "-E", "HALVO_BUNDLE=" + extension,
                                     "-E", "XDG_DATA_HOME=" + (dir_ / "service-data").string(),
                                     "-E", "ASAN_OPTIONS", "-E", "LSAN_OPTIONS", "-E", "UBSAN_OPTIONS", "-E", "PATH",
                                     extension + "/HalvoVpnSystemTunnel"},
            dir_ / "service.log");
        ASSERT_TRUE(service_->started());
        ASSERT_TRUE(eventually([&] { return fs::exists(socket_); })) << readFile(dir_ / "service.log");
        const auto permissions =
            capture("chown root:" + group_ + " " + socket_.string() + " && chmod 0660 " + socket_.string());
        ASSERT_TRUE(permissions.ok) << permissions.output;
    }

    // The session bus, which the user's programs and this root test share
    // (through a socket file: abstract sockets stay in their namespace), a
    // tray watcher on it, and the accessibility bus the user's session runs.
    void startDesktopBuses() {
        const fs::path config = dir_ / "session-bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << (dir_ / "bus").string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        if (auto why = bus_.start(config.string())) GTEST_SKIP() << *why;
        ASSERT_FALSE(watcher_.start(bus_.address()));
        accessibilityBus_ = asUser({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, "a11y.log");
        std::string address;
        ASSERT_TRUE(eventually([&] {
            auto reply = watcher_.call(pump_, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr);
            if (!reply.value) return false;
            const char* text = nullptr;
            g_variant_get(reply.value, "(&s)", &text);
            address = text;
            return !address.empty();
        })) << readFile(dir_ / "a11y.log");
        ASSERT_TRUE(eventually([&] { return reader_.connect(address); }, 10s)) << address;
    }

    // `command` as the user in the client namespace, in the desktop session.
    std::unique_ptr<Process> asUser(const std::vector<std::string>& command, const std::string& log) {
        std::vector<std::string> arguments{
            "/usr/bin/ip", "netns", "exec", clientNamespace_, "/usr/bin/setpriv",
            "--reuid=" + std::to_string(user_.uid), "--regid=" + std::to_string(user_.gid), "--init-groups",
            "/usr/bin/env", "-i", "HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_DATA_HOME=" + (home_ / "data").string(), "XDG_CACHE_HOME=" + (home_ / "cache").string(),
            "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(), "DISPLAY=" + std::string(std::getenv("DISPLAY")),
            "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "GSETTINGS_BACKEND=memory",
            "HALVO_TUNNEL_SERVICE_SOCKET=" + socket_.string(), "PATH=/usr/bin:/bin"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) arguments.push_back(std::string(name) + "=" + value);
        }
        if (auto options = leakOptions()) arguments.push_back("LSAN_OPTIONS=" + *options);
        arguments.insert(arguments.end(), command.begin(), command.end());
        auto process = std::make_unique<Process>(arguments, dir_ / log);
        EXPECT_TRUE(process->started());
        return process;
    }

    // The sanitizer build's leak options for the user's programs, with one
    // more of the libraries' own leaks: GTK's file chooser loses a few bytes
    // of its location entry's completion when a path is typed into it (the
    // frames are GTK's alone, without symbols to name them by).
    std::optional<std::string> leakOptions() {
        const char* value = std::getenv("LSAN_OPTIONS");
        if (!value) return std::nullopt;
        std::string options = value;
        const std::string key = "suppressions=";
        const auto at = options.find(key);
        if (at == std::string::npos) return options;
        const auto end = options.find(':', at);
        const auto begin = at + key.size();
        const fs::path own = dir_ / "lsan-suppressions.txt";
        std::ofstream(own) << readFile(options.substr(begin, end == std::string::npos ? end : end - begin))
                           << "\nleak:libgtk-3.so\n";
        ::chmod(own.c_str(), 0644);
        return options.replace(begin, end == std::string::npos ? end : end - begin, own.string());
    }

    // HalvoVPNMac as a person starts it, once its tray item registered.
    Process& startApp() {
        const std::size_t before = watcher_.registered().size();
        apps_.push_back(asUser({std::string(HALVO_SHIPPED_APP_BUNDLE) + "/HalvoVPNMac"}, "app.log"));
        EXPECT_TRUE(eventually([&] { return watcher_.registered().size() > before; }, 60s))
            << readFile(dir_ / "app.log");
        if (watcher_.registered().size() > before) item_ = watcher_.registered().back();
        return *apps_.back();
    }

    // The tray item's tooltip title as a panel shows it.
    std::string toolTip() {
        auto reply = watcher_.property(pump_, item_, kStatusNotifierItemPath, kStatusNotifierItemInterface, "ToolTip");
        if (!reply.value) return {};
        const char* title = nullptr;
        g_variant_get(reply.value, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
        return title;
    }
    // The labels of the tray menu's entries and whether each is enabled.
    std::vector<std::pair<std::string, bool>> menu(std::vector<int>* ids = nullptr) {
        std::vector<std::pair<std::string, bool>> entries;
        auto reply = watcher_.call(pump_, item_, kStatusNotifierMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!reply.value) return entries;
        GVariant* root = g_variant_get_child_value(reply.value, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            int id = 0;
            g_variant_get_child(child, 0, "i", &id);
            GVariant* props = g_variant_get_child_value(child, 1);
            const char* label = "";
            gboolean enabled = TRUE;
            g_variant_lookup(props, "label", "&s", &label);
            g_variant_lookup(props, "enabled", "b", &enabled);
            entries.emplace_back(label, enabled);
            if (ids) ids->push_back(id);
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        return entries;
    }
    // A panel's click on the tray menu's entry `label`.
    bool choose(const std::string& label) {
        std::vector<int> ids;
        const auto entries = menu(&ids);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].first != label) continue;
            auto reply = watcher_.call(pump_, item_, kStatusNotifierMenuPath, "com.canonical.dbusmenu", "Event",
                                       g_variant_new("(isvu)", ids[i], "clicked", g_variant_new_int32(0), 0u));
            return reply.value != nullptr;
        }
        return false;
    }

    // The window's words as the accessibility tree reads them.
    std::string screenText() {
        std::string all;
        for (const auto& e : reader_.elements()) all += e.name + "\n" + e.text + "\n";
        return all;
    }
    bool shows(const std::string& words, std::chrono::milliseconds limit = 30s) {
        return eventually([&] { return contains(screenText(), words); }, limit);
    }
    // A person's click in the middle of the on-screen element named `name`.
    bool click(const std::string& name) {
        std::optional<Element> target;
        eventually([&] {
            for (const auto& e : reader_.elements()) {
                if (e.name == name && e.width > 0 && e.height > 0) {
                    target = e;
                    return true;
                }
            }
            return false;
        });
        if (!target) return false;
        return testing::runTool({*testing::WindowManagerSession::xdotool(), "mousemove", "--sync",
                                 std::to_string(target->x + target->width / 2),
                                 std::to_string(target->y + target->height / 2), "click", "1"}) == 0;
    }

    bool tunnelDeviceExists() {
        return contains(capture("ip -n " + clientNamespace_ + " -o link show").output, "utun");
    }

    fs::path dir_;
    fs::path server_;
    bool serverUp_ = false;
    std::string clientNamespace_;
    std::string group_;
    bool groupMade_ = false;
    TestUser user_;
    fs::path home_;
    fs::path profilePath_;
    fs::path socket_;
    std::unique_ptr<Process> service_;
    testing::PrivateSessionBus bus_;
    testing::TestStatusNotifierWatcher watcher_;
    std::unique_ptr<Process> accessibilityBus_;
    AccessibilityReader reader_;
    std::vector<std::unique_ptr<Process>> apps_;
    std::string item_;
    // The application is another process: nothing here needs a loop.
    testing::Pump pump_ = [](const std::function<bool()>& done) {
        const auto deadline = Clock::now() + 15s;
        while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    };
};

TEST_F(PersonEndToEndTest, APersonAddsAProfileConnectsSeesTheCountryOpensTheSettingsAndFindsTheProfileAfterARestart) {
    Process& app = startApp();
    ASSERT_FALSE(item_.empty());
    EXPECT_TRUE(eventually([&] { return toolTip() == "HalvoVPN: Disconnected"; })) << toolTip();

    // Servers, "Add profile…", the chooser: the file's path typed in.
    ASSERT_TRUE(click("Servers")) << screenText();
    ASSERT_TRUE(click("Add profile…")) << screenText();
    const std::string xdotool = *testing::WindowManagerSession::xdotool();
    std::string chooser;
    ASSERT_TRUE(eventually([&] {
        const auto found = capture(xdotool + " search --onlyvisible --name 'Add an OpenVPN Profile'");
        chooser = found.output.substr(0, found.output.find('\n'));
        return found.ok && !chooser.empty();
    })) << "no chooser opened";
    ASSERT_EQ(testing::runTool({xdotool, "windowactivate", "--sync", chooser}), 0);
    ASSERT_EQ(testing::runTool({xdotool, "key", "--delay", "100", "ctrl+l"}), 0);
    ASSERT_EQ(testing::runTool({xdotool, "type", "--delay", "20", profilePath_.string()}), 0);
    // Enter once the chooser shows the whole path (a loaded machine takes a
    // while over the keys).
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : reader_.elements())
            if (e.text == profilePath_.string()) return true;
        return false;
    })) << screenText();
    ASSERT_EQ(testing::runTool({xdotool, "key", "Return"}), 0);
    ASSERT_TRUE(shows("test-server.ovpn")) << screenText();

    // Home, "Allow VPN" (the service admits the group), "Connect".
    ASSERT_TRUE(click("Home")) << screenText();
    ASSERT_TRUE(click("Allow VPN")) << screenText();
    ASSERT_TRUE(eventually([&] {
        for (const auto& [label, enabled] : menu())
            if (label == "Connect") return enabled;
        return false;
    })) << "the tray offers no connect\n" << screenText();
    ASSERT_TRUE(click("Connect")) << screenText();
    ASSERT_TRUE(eventually(
        [&] { return toolTip() == "HalvoVPN: Checking connection" || toolTip() == "HalvoVPN: Protected"; }, 90s))
        << toolTip();
    ASSERT_TRUE(tunnelDeviceExists());

    // Traffic to the located address: the reading names its country and the
    // connection check finds the internet through the tunnel.
    ASSERT_TRUE(talkToLocatedAddress(clientNamespace_));
    const auto sent = Clock::now();
    EXPECT_TRUE(shows("United Kingdom", 10s)) << screenText();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(10s - (Clock::now() - sent));
    EXPECT_TRUE(eventually([&] { return toolTip() == "HalvoVPN: Protected"; }, left)) << toolTip();

    // The tray's "Settings…" opens the settings.
    ASSERT_TRUE(choose("Settings…"));
    EXPECT_TRUE(shows("Start at login")) << screenText();

    // Quit; a new start offers the same profile.
    ASSERT_TRUE(choose("Quit HalvoVPN"));
    EXPECT_EQ(app.exitStatus(60s), 0);
    EXPECT_TRUE(eventually([&] { return !tunnelDeviceExists(); })) << "the quit disconnects";
    startApp();
    ASSERT_FALSE(item_.empty());
    EXPECT_TRUE(shows("test-server.ovpn")) << screenText();
    EXPECT_TRUE(eventually([&] {
        bool serverLine = false, canConnect = false;
        for (const auto& [label, enabled] : menu()) {
            serverLine = serverLine || contains(label, "test-server.ovpn");
            canConnect = canConnect || (label == "Connect" && enabled);
        }
        return serverLine && canConnect;
    }));
}

}  // namespace
}  // namespace halvo
