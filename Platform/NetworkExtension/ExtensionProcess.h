#pragma once

// ExtensionProcess: a running tunnel-extension child process and the
// application's end of its control socket.
//
// Launching: a socketpair (close-on-exec on both ends); the child gets its
// end as descriptor 3, named by the environment variable
// HALVO_TUNNEL_CONTROL_FD, and nothing else of ours: standard input and
// output are /dev/null, standard error stays shared (crash and sanitizer
// reports must reach someone), every other descriptor is closed before the
// program runs. The child is killed when the thread that launched it ends
// (PR_SET_PDEATHSIG; the launching thread is the main loop's, which lives as
// long as the process), its signal mask is cleared, and HALVO_BUNDLE names
// the extension's bundle so it reads its own Info.json and resources.
//
// The process is tracked by a pidfd, so signals never reach a recycled
// process id. Destroying the object kills and reaps a child that is still
// there; owners that want a clean end close the socket first and wait for
// exited().

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/Runtime/Result.h"

namespace halvo {

inline constexpr const char* kExtensionControlFdVariable = "HALVO_TUNNEL_CONTROL_FD";
inline constexpr int kExtensionControlFd = 3;

struct ExtensionLaunch {
    std::filesystem::path executable;
    // Exported to the child as HALVO_BUNDLE.
    std::filesystem::path bundle;
    // Set in the child's environment on top of ours (test builds read their
    // script from here). Names must not contain '='.
    std::vector<std::pair<std::string, std::string>> environment;
};

class ExtensionProcess {
public:
    // Starts the child. Fails (kExtensionProcessFailure) when the program
    // cannot be run; the failure of exec itself is reported here, not later.
    [[nodiscard]] static Result<ExtensionProcess> launch(const ExtensionLaunch& launch);

    ExtensionProcess(ExtensionProcess&& other) noexcept;
    ExtensionProcess& operator=(ExtensionProcess&& other) noexcept;
    ExtensionProcess(const ExtensionProcess&) = delete;
    ExtensionProcess& operator=(const ExtensionProcess&) = delete;
    ~ExtensionProcess();

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Readable once the child has exited (for a loop watch).
    [[nodiscard]] int pidfd() const { return pidfd_.get(); }
    // The application's end of the control socket; the owner takes it.
    [[nodiscard]] UniqueFd takeSocket() { return std::move(socket_); }

    // SIGKILL, unless the child was already reaped. Never blocks.
    void kill();
    // Reaps the child if it has exited; true once reaped. Never blocks.
    bool reapIfExited();
    // Waits up to `limit` for the child to exit, then kills it; reaps it.
    void finish(std::chrono::milliseconds limit);
    [[nodiscard]] bool reaped() const { return pid_ <= 0; }
    // The wait status once reaped.
    [[nodiscard]] std::optional<int> waitStatus() const { return status_; }

private:
    ExtensionProcess(pid_t pid, UniqueFd pidfd, UniqueFd socket)
        : pid_(pid), pidfd_(std::move(pidfd)), socket_(std::move(socket)) {}

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd socket_;
    std::optional<int> status_;
};

}  // namespace halvo
