// One HalvoVPN per desktop session, with the built application on a display
// of the test's own (openbox on Xvfb) and a private session bus: a second
// launch hands over to the running one, which shows its window, and ends
// with 0; a start at login while one runs changes nothing.

#include <gtest/gtest.h>

// Xlib's macros (None, Bool) after the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "App/Desktop/tests/WindowManagerSession.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/StatusNotifier/tests/SessionBusTesting.h"

extern char** environ;

namespace halvo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr long kNormalState = 1;
constexpr long kIconicState = 3;

// The build tree: this program is built into <build>/App/tests.
fs::path binaryDir() {
    std::error_code error;
    const auto self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self.parent_path().parent_path().parent_path();
}

// A child process of the test, killed if the test leaves it running.
class Launched {
public:
    Launched(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
        std::vector<std::string> args = arguments, env = environment;
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Launched(const Launched&) = delete;
    Launched& operator=(const Launched&) = delete;
    ~Launched() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    [[nodiscard]] bool started() const { return pid_ > 0; }
    // The exit status once it ended within `limit`; none otherwise.
    std::optional<int> waitForExit(std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        while (pid_ > 0 && Clock::now() < end) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }
    void terminate() const {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }

private:
    pid_t pid_ = -1;
};

// The display's managed top-level windows titled `title`.
std::vector<Window> windowsTitled(Display* display, const std::string& title) {
    std::vector<Window> found;
    const Atom list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    const Atom nameAtom = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), list, 0, 1024, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) != Success || !data)
        return found;
    const auto* windows = reinterpret_cast<const Window*>(data);
    for (unsigned long i = 0; i < count; ++i) {
        unsigned char* name = nullptr;
        unsigned long length = 0;
        if (XGetWindowProperty(display, windows[i], nameAtom, 0, 256, False, utf8, &type, &format, &length, &after,
                               &name) == Success &&
            name) {
            if (std::string(reinterpret_cast<char*>(name), length) == title) found.push_back(windows[i]);
            XFree(name);
        }
    }
    XFree(data);
    return found;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        bundle_ = binaryDir() / "App";
        if (!fs::exists(bundle_ / "HalvoVPNMac") || !fs::exists(bundle_ / "Info.json"))
            GTEST_SKIP() << "the bundle is not built at " << bundle_ << " (target HalvoVPNBundle)";
        if (auto why = testing::WindowManagerSession::ensure()) GTEST_SKIP() << *why;
        if (auto why = bus_.start()) GTEST_SKIP() << *why;
        display_ = XOpenDisplay(nullptr);
        ASSERT_TRUE(display_);
        char dir[] = "/tmp/halvo-single-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        home_ = dir;
    }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
        bus_.stop();
        std::error_code error;
        if (!home_.empty()) fs::remove_all(home_, error);
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> out;
        for (char** entry = environ; *entry; ++entry) {
            const std::string variable = *entry;
            const std::string name = variable.substr(0, variable.find('='));
            if (name == "HALVO_BUNDLE" || name == "HALVO_TUNNEL_SERVICE_SOCKET" || name == "HOME" ||
                name == "DBUS_SESSION_BUS_ADDRESS" || name.rfind("XDG_", 0) == 0)
                continue;
            out.push_back(variable);
        }
        out.push_back("HALVO_BUNDLE=" + bundle_.string());
        // A tunnel service of the test's own that is not running.
        out.push_back("HALVO_TUNNEL_SERVICE_SOCKET=" + (home_ / "tunnel.sock").string());
        out.push_back("HOME=" + home_.string());
        out.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
        out.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
        out.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_.address());
        return out;
    }

    std::unique_ptr<Launched> launch(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), (bundle_ / "HalvoVPNMac").string());
        auto child = std::make_unique<Launched>(extra, environment());
        EXPECT_TRUE(child->started());
        return child;
    }

    long stateOf(Window window) const { return testing::wmState(display_, window); }

    fs::path bundle_;
    fs::path home_;
    testing::PrivateSessionBus bus_;
    Display* display_ = nullptr;
};

TEST_F(SingleInstanceTest, ASecondLaunchShowsTheRunningOneAndEndsAndALoginStartChangesNothing) {
    // Started minimised; with no tray on this desktop the window waits in
    // the task bar.
    ASSERT_FALSE(UserDefaults(home_ / "config" / "HalvoVPN" / "defaults.json")
                     .set("halvovpn.desktop.preferences.v1", {{"startMinimized", true}}));
    auto first = launch();
    std::vector<Window> windows;
    ASSERT_TRUE(waitFor([&] {
        windows = windowsTitled(display_, "HalvoVPN");
        return windows.size() == 1 && stateOf(windows[0]) == kIconicState;
    })) << windows.size();
    const Window window = windows[0];

    // Launches while it runs, and what the running one's window does.
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        long stateAfter;
    };
    const Case cases[] = {
        {"a start at login", {"--login-start"}, kIconicState},
        {"a person's launch", {}, kNormalState},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto second = launch(c.arguments);
        EXPECT_EQ(second->waitForExit(std::chrono::seconds(60)), 0);
        EXPECT_TRUE(waitFor([&] { return stateOf(window) == c.stateAfter; }, std::chrono::seconds(15)))
            << "WM_STATE " << stateOf(window);
        // Still the one window: nothing of the second launch stayed.
        EXPECT_EQ(windowsTitled(display_, "HalvoVPN"), std::vector<Window>{window});
    }

    // The running one quits as usual (no tunnel: the disconnect succeeds).
    first->terminate();
    EXPECT_EQ(first->waitForExit(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace halvo
