/*
 * Runs an outside tool to completion and collects its standard output. runTool sets up a pipe and
 * the null device and spawns the child in a new process group. It then reads the pipe until end of
 * file, the deadline or the output limit. Child kills and reaps the group on every early return,
 * so the one deadline set before the launch bounds both the reading and the exit.
 */
#include "App/AtlasExplorer/ToolRunner.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "Platform/Foundation/UniqueFd.h"

namespace halvo {

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline) {
    // Rounds up, so 0.2 ms left waits 1 ms rather than polling at 0; a deadline already passed
    // gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// The launched child: killed (with its group) and reaped when dropped
// before it was reaped on the normal path.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Unless the child is already reaped, kills its group (it leads the group made at spawn) and
    // the child itself, then reaps it.
    ~Child() {
        if (reaped_) return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);  // in case it left its group
        (void)reap();
    }

    // Waits for the exit; the raw wait status.
    int reap() {
        int status = 0;
        // Retried on EINTR so that an interrupting signal does not leave the child unreaped.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }

    // Waits until the child has exited (without reaping it) or the deadline
    // passes; false at the deadline.
    bool waitForExit(Clock::time_point deadline) {
        // A pidfd turns readable when the process exits; when none can be opened, the loop below
        // checks every 10 ms instead.
        UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
        while (true) {
            if (pidfd) {
                pollfd p{pidfd.get(), POLLIN, 0};
                int rc = ::poll(&p, 1, millisecondsUntil(deadline));
                if (rc > 0) return true;
                if (rc == 0) return false;
                if (errno != EINTR) pidfd.reset();  // fall back to looking now and then
                continue;
            }
            siginfo_t info{};
            // WNOWAIT leaves the child waitable, so reap() still gets its status.
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
                return true;
            if (Clock::now() >= deadline) return false;
            timespec pause{0, 10'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Builds null-terminated pointers into the strings, which must stay alive and unchanged until the
// spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::optional<std::string> runTool(const ToolRun& run) {
    // A read of size 0 returns 0, which the loop below would take for end of file.
    if (run.program.empty() || run.readSize == 0) return std::nullopt;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    // Serves as the child's standard input and error: the tool reads no input and its errors are
    // discarded.
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) return std::nullopt;

    SpawnSetup setup;
    // dup2 clears close-on-exec on the copies only: the child keeps just 0, 1 and 2.
    ::posix_spawn_file_actions_adddup2(&setup.actions, devNull.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&setup.actions, writer.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&setup.actions, devNull.get(), STDERR_FILENO);
    // The child starts with an empty signal mask and with SIGPIPE, SIGTERM and SIGINT back at
    // default, so it does not inherit a parent's ignored disposition; process group 0 makes it
    // lead a new group.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    ::posix_spawnattr_setpgroup(&setup.attributes, 0);
    ::posix_spawnattr_setflags(&setup.attributes,
                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv{run.program};
    argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());
    std::vector<std::string> envp = run.environment;
    auto argvPointers = pointers(argv);
    auto envpPointers = pointers(envp);

    // Fixed before the launch, so it bounds reading and the wait for exit together.
    const auto deadline = Clock::now() + run.deadline;
    pid_t pid = -1;
    if (::posix_spawn(&pid, run.program.c_str(), &setup.actions, &setup.attributes, argvPointers.data(),
                      envpPointers.data()) != 0)
        return std::nullopt;
    // Owned from here on, so any return below kills and reaps the child.
    Child child(pid);
    writer.reset();  // our copy of the write end: end of file comes only when the child closes its own

    std::string output;
    std::string piece(run.readSize, '\0');
    while (true) {
        pollfd p{reader.get(), POLLIN, 0};
        int rc = ::poll(&p, 1, millisecondsUntil(deadline));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (rc == 0) return std::nullopt;  // deadline: the child is killed and reaped on the way out
        ssize_t n = ::read(reader.get(), piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        // Checked before appending: with 2,097,000 bytes already read, a further 200-byte read
        // exceeds the default limit and fails the run.
        if (output.size() + static_cast<std::size_t>(n) > run.outputLimit) return std::nullopt;
        output.append(piece.data(), static_cast<std::size_t>(n));
    }

    // End of file only means the child closed its output; it may still be running.
    if (!child.waitForExit(deadline)) return std::nullopt;
    const int status = child.reap();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

}  // namespace halvo
