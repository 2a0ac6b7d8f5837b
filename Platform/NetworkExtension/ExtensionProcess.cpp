#include "Platform/NetworkExtension/ExtensionProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "Platform/NetworkExtension/ExtensionFrame.h"

extern char** environ;

namespace halvo {
namespace {

// Descriptors the parent prepares for the child are kept at or above this,
// so setting up 0, 1 and 3 in the child never overwrites one of them (in a
// process that closed its own standard streams).
constexpr int kFirstHighFd = 10;

PlatformError launchError(const std::string& what, int error = 0) {
    std::string text = what;
    if (error != 0) text += ": " + std::string(std::strerror(error));
    return extensionChannelError(kExtensionProcessFailure, text);
}

UniqueFd high(UniqueFd fd) {
    if (!fd) return fd;
    return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kFirstHighFd));
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

void reportAndExit(int errorPipe) {
    const int e = errno;
    (void)!::write(errorPipe, &e, sizeof e);
    ::_exit(127);
}

// Between fork and exec: async-signal-safe calls only, nothing allocated.
[[noreturn]] void runChild(const char* program, char* const* argv, char* const* envp, int devNull, int socket,
                           int errorPipe, pid_t parent) {
    // Die with the thread that launched us; if it is already gone, stop now.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals would stay ignored across exec.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);  // fails harmlessly for KILL and STOP

    // dup2 clears close-on-exec on the copies only.
    if (::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(devNull, STDOUT_FILENO) < 0 ||
        ::dup2(socket, kExtensionControlFd) < 0)
        reportAndExit(errorPipe);
    // Whatever other code left open without close-on-exec must not reach
    // the extension: everything above the control socket is closed at exec
    // (the error pipe stays usable until then).
    if (::syscall(SYS_close_range, kExtensionControlFd + 1, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = kExtensionControlFd + 1; fd < 65536; ++fd) {
            if (fd != errorPipe) ::close(fd);
        }
    }
    ::execve(program, argv, envp);
    reportAndExit(errorPipe);
    ::_exit(127);
}

bool nameIn(std::string_view entry, const std::set<std::string, std::less<>>& names) {
    const auto equals = entry.find('=');
    return names.count(entry.substr(0, equals)) > 0;
}

}  // namespace

Result<ExtensionProcess> ExtensionProcess::launch(const ExtensionLaunch& launch) {
    const std::string program = launch.executable.string();
    if (program.empty() || ::access(program.c_str(), X_OK) != 0)
        return failure(launchError("The tunnel extension " + program + " cannot be run", errno));

    // Everything the child needs is built before fork: the child of a
    // threaded process may not allocate.
    std::set<std::string, std::less<>> replaced{"HALVO_BUNDLE", kExtensionControlFdVariable};
    std::vector<std::string> environment;
    for (const auto& [name, value] : launch.environment) {
        if (name.empty() || name.find('=') != std::string::npos)
            return failure(launchError("Bad environment variable name " + name));
        replaced.insert(name);
    }
    for (char** entry = environ; entry && *entry; ++entry) {
        if (!nameIn(*entry, replaced)) environment.emplace_back(*entry);
    }
    environment.push_back("HALVO_BUNDLE=" + launch.bundle.string());
    environment.push_back(std::string(kExtensionControlFdVariable) + "=" + std::to_string(kExtensionControlFd));
    for (const auto& [name, value] : launch.environment) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string argv0 = program;
    char* argv[] = {argv0.data(), nullptr};

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return failure(launchError("Making the control socket failed", errno));
    UniqueFd ours(pair[0]);
    UniqueFd theirs = high(UniqueFd(pair[1]));
    UniqueFd devNull = high(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return failure(launchError("Making the launch pipe failed", errno));
    UniqueFd errorRead(pipeEnds[0]);
    UniqueFd errorWrite = high(UniqueFd(pipeEnds[1]));
    if (!theirs || !devNull || !errorWrite) return failure(launchError("Preparing descriptors failed", errno));

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return failure(launchError("Starting the tunnel extension failed", errno));
    if (pid == 0) runChild(argv0.c_str(), argv, envp.data(), devNull.get(), theirs.get(), errorWrite.get(), parent);

    theirs.reset();
    devNull.reset();
    errorWrite.reset();
    UniqueFd pidfd(pidfdOpen(pid));
    const int pidfdError = errno;

    // The pipe closes without data when exec succeeded.
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(errorRead.get(), &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);

    ExtensionProcess process(pid, std::move(pidfd), std::move(ours));
    if (got > 0) {
        process.finish(std::chrono::milliseconds(0));
        return failure(launchError("Running the tunnel extension " + program + " failed", childError));
    }
    if (!process.pidfd_) {
        process.finish(std::chrono::milliseconds(0));
        return failure(launchError("Tracking the tunnel extension failed", pidfdError));
    }
    return process;
}

ExtensionProcess::ExtensionProcess(ExtensionProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      socket_(std::move(other.socket_)),
      status_(other.status_) {}

ExtensionProcess& ExtensionProcess::operator=(ExtensionProcess&& other) noexcept {
    if (this != &other) {
        finish(std::chrono::milliseconds(0));
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        socket_ = std::move(other.socket_);
        status_ = other.status_;
    }
    return *this;
}

ExtensionProcess::~ExtensionProcess() { finish(std::chrono::milliseconds(0)); }

void ExtensionProcess::kill() {
    if (reaped()) return;
    if (pidfd_) {
        (void)pidfdSendSignal(pidfd_.get(), SIGKILL);
    } else {
        // Not reaped yet, so the id cannot have been recycled.
        (void)::kill(pid_, SIGKILL);
    }
}

bool ExtensionProcess::reapIfExited() {
    if (reaped()) return true;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    if (got == pid_) status_ = status;
    // Also when waitpid failed (ECHILD: someone else reaped it): nothing
    // is left to wait for.
    pid_ = -1;
    pidfd_.reset();
    return true;
}

void ExtensionProcess::finish(std::chrono::milliseconds limit) {
    if (reaped()) return;
    if (limit.count() > 0 && pidfd_) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(limit.count()));
        } while (rc < 0 && errno == EINTR);
    }
    if (reapIfExited()) return;
    kill();
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) status_ = status;
    pid_ = -1;
    pidfd_.reset();
}

}  // namespace halvo
