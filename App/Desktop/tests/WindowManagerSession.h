#pragma once

// A desktop of the test process's own: an Xvfb display with the openbox
// window manager on it, started once per process before GTK opens its
// display ($DISPLAY is pointed at it), and ended when the process exits.
// A real window manager is what makes minimising, restoring and focus
// behave as on a person's desktop. xdotool drives it as a person would.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/StatusNotifier/tests/SessionBusTesting.h"

extern char** environ;

namespace halvo::testing {

// Runs `arguments` (program first, an absolute path) and waits for it;
// its exit status, or -1.
inline int runTool(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WindowManagerSession {
public:
    // The process's session; why it could not start, or none.
    [[nodiscard]] static std::optional<std::string> ensure() {
        static WindowManagerSession session;
        static const std::optional<std::string> problem = session.start();
        return problem;
    }

    // xdotool's path (the tests' hands), or none.
    [[nodiscard]] static std::optional<std::string> xdotool() { return findProgram("xdotool"); }

    WindowManagerSession(const WindowManagerSession&) = delete;
    WindowManagerSession& operator=(const WindowManagerSession&) = delete;
    ~WindowManagerSession() {
        for (pid_t pid : {windowManager_, server_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

private:
    WindowManagerSession() = default;

    std::optional<std::string> start() {
        const auto xvfb = findProgram("Xvfb");
        const auto openbox = findProgram("openbox");
        if (!xvfb) return std::string("needs Xvfb (Debian package xvfb)");
        if (!openbox) return std::string("needs the openbox window manager (Debian package openbox; scripts/setup.sh)");
        int fds[2];
        if (::pipe(fds) != 0) return std::string("no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> arguments = {*xvfb, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&server_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            server_ = -1;
            return std::string("Xvfb did not start");
        }
        // -displayfd writes the display number once it accepts clients.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{fds[0], POLLIN, 0};
            if (::poll(&fd, 1, 200) <= 0) continue;
            char buffer[32];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) return std::string("Xvfb named no display");
        const std::string display = ":" + number.substr(0, number.find('\n'));
        ::setenv("DISPLAY", display.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");

        std::vector<std::string> wmArguments = {*openbox, "--sm-disable"};
        std::vector<char*> wmArgv;
        for (auto& argument : wmArguments) wmArgv.push_back(argument.data());
        wmArgv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        const int wmSpawned = ::posix_spawn(&windowManager_, wmArgv[0], &quiet, nullptr, wmArgv.data(), environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (wmSpawned != 0) {
            windowManager_ = -1;
            return std::string("openbox did not start");
        }
        if (!waitForWindowManager(display)) return std::string("openbox did not take the display");
        return std::nullopt;
    }

    // An EWMH window manager announces itself on the root window.
    static bool waitForWindowManager(const std::string& name) {
        Display* display = XOpenDisplay(name.c_str());
        if (!display) return false;
        const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
        bool ready = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!ready && std::chrono::steady_clock::now() < deadline) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                                   &count, &after, &data) == Success &&
                count == 1)
                ready = true;
            if (data) XFree(data);
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        XCloseDisplay(display);
        return ready;
    }

    pid_t server_ = -1;
    pid_t windowManager_ = -1;
};

// The ICCCM state the window manager gave a top-level window: 1 normal,
// 3 iconic, 0 withdrawn (or none yet).
inline long wmState(Display* display, unsigned long xid) {
    const Atom state = XInternAtom(display, "WM_STATE", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long value = 0;
    if (XGetWindowProperty(display, xid, state, 0, 2, False, state, &type, &format, &count, &after, &data) == Success &&
        data && count >= 1 && format == 32)
        value = reinterpret_cast<long*>(data)[0];
    if (data) XFree(data);
    return value;
}

}  // namespace halvo::testing
