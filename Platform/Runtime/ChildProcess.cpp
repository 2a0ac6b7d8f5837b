#include "Platform/Runtime/ChildProcess.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvo {
namespace {

PlatformError processError(int code, const std::string& what) {
    return PlatformError{kChildProcessErrorDomain, code, what + ": " + std::strerror(code)};
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void runChild(const char* program, char* const* argv, char* const* envp, const char* directory,
                           int input, int output, int errorPipe, pid_t parent) {
    // Die with the thread that started us; if it is already gone, stop now.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);

    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);  // fails harmlessly for KILL/STOP

    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0) {
        const int e = errno;
        (void)!::write(errorPipe, &e, sizeof e);
        ::_exit(127);
    }
    // Nothing but stdio and the exec-error pipe (close-on-exec, above
    // stderr) survives, whatever other code left open without the flag.
    if (errorPipe > STDERR_FILENO + 1) {
        ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(errorPipe) - 1, 0);
    }
    ::close_range(static_cast<unsigned>(errorPipe) + 1, ~0u, 0);

    if (::chdir(directory) != 0) {
        const int e = errno;
        (void)!::write(errorPipe, &e, sizeof e);
        ::_exit(127);
    }
    ::execve(program, argv, envp);
    const int e = errno;
    (void)!::write(errorPipe, &e, sizeof e);
    ::_exit(127);
}

// The pidfd calls by number: glibc 2.36's <sys/pidfd.h> lacks C linkage
// for C++ callers.
int openPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int sendPidFdSignal(int pidFd, int signalNumber) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, signalNumber, nullptr, 0));
}

// Moves a descriptor above stderr, so that setting up the child's stdio
// can never overwrite it (in a process that closed its own stdio).
UniqueFd aboveStdio(UniqueFd fd) {
    if (!fd || fd.get() > STDERR_FILENO) return fd;
    return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ChildProcessSpec& spec) {
    // Everything the child needs is built before fork: the child of a
    // threaded process may not allocate.
    std::vector<std::string> argStorage;
    argStorage.push_back(spec.program);
    argStorage.insert(argStorage.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argStorage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStorage = spec.environment;
    std::vector<char*> envp;
    for (std::string& e : envStorage) envp.push_back(e.data());
    envp.push_back(nullptr);

    UniqueFd devNull = aboveStdio(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (!devNull) return failure(processError(errno, "open /dev/null"));

    UniqueFd input;
    if (!spec.input.empty()) {
        input = aboveStdio(UniqueFd(::memfd_create("child-input", MFD_CLOEXEC)));
        if (!input) return failure(processError(errno, "memfd_create"));
        std::size_t done = 0;
        while (done < spec.input.size()) {
            const ssize_t n = ::write(input.get(), spec.input.data() + done, spec.input.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failure(processError(errno, "write input"));
            done += static_cast<std::size_t>(n);
        }
        if (::lseek(input.get(), 0, SEEK_SET) != 0) return failure(processError(errno, "lseek input"));
    }

    UniqueFd outputRead;
    UniqueFd outputWrite;
    if (spec.captureOutput) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return failure(processError(errno, "pipe"));
        outputRead.reset(fds[0]);
        outputWrite = aboveStdio(UniqueFd(fds[1]));
        if (!outputWrite) return failure(processError(errno, "pipe"));
        ::fcntl(outputRead.get(), F_SETFL, ::fcntl(outputRead.get(), F_GETFL) | O_NONBLOCK);
    }
    int errorFds[2];
    if (::pipe2(errorFds, O_CLOEXEC) != 0) return failure(processError(errno, "pipe"));
    UniqueFd errorRead(errorFds[0]);
    UniqueFd errorWrite = aboveStdio(UniqueFd(errorFds[1]));
    if (!errorWrite) return failure(processError(errno, "pipe"));

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return failure(processError(errno, "fork"));
    if (pid == 0) {
        runChild(argStorage[0].c_str(), argv.data(), envp.data(), spec.workingDirectory.c_str(), input ? input.get() : devNull.get(),
                 spec.captureOutput ? outputWrite.get() : devNull.get(), errorWrite.get(), parent);
    }

    // The pid stays ours until we reap it, so the pidfd names this child.
    UniqueFd pidFd(openPidFd(pid));
    const int pidFdError = errno;
    errorWrite.reset();
    outputWrite.reset();

    std::unique_ptr<ChildProcess> process(new ChildProcess(pid, std::move(pidFd), std::move(outputRead)));
    if (!process->pidFd_) {
        process->killAndReap();
        return failure(processError(pidFdError, "pidfd_open"));
    }

    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(errorRead.get(), &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        process->killAndReap();
        return failure(processError(childErrno, "start " + spec.program));
    }
    if (n != 0) {
        // The child died between fork and exec without telling why.
        process->killAndReap();
        return failure(processError(ECHILD, "start " + spec.program));
    }
    return process;
}

ChildProcess::~ChildProcess() {
    if (!exit_) killAndReap();
}

bool ChildProcess::signal(int signalNumber) {
    if (exit_ || !pidFd_) return false;
    return sendPidFdSignal(pidFd_.get(), signalNumber) == 0;
}

std::optional<ChildExit> ChildProcess::tryReap() { return reap(false); }

ChildExit ChildProcess::killAndReap() {
    if (exit_) return *exit_;
    signal(SIGKILL);
    if (auto done = reap(true)) return *done;
    // Only when waiting itself failed; the child is gone from our view.
    exit_ = ChildExit{true, SIGKILL};
    return *exit_;
}

std::optional<ChildExit> ChildProcess::reap(bool wait) {
    if (exit_) return exit_;
    siginfo_t info{};
    int rc;
    do {
        info = siginfo_t{};
        rc = pidFd_ ? ::waitid(P_PIDFD, static_cast<id_t>(pidFd_.get()), &info, WEXITED | (wait ? 0 : WNOHANG))
                    : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | (wait ? 0 : WNOHANG));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        if (errno == ECHILD) exit_ = ChildExit{true, SIGKILL};  // reaped behind our back
        return exit_;
    }
    if (info.si_pid == 0) return std::nullopt;  // still running
    exit_ = info.si_code == CLD_EXITED ? ChildExit{false, info.si_status} : ChildExit{true, info.si_status};
    pidFd_.reset();
    return exit_;
}

}  // namespace halvo
