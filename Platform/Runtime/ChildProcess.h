#pragma once

// One child process owned by this object: started with a clean slate
// (only stdin, stdout and stderr open, a given environment, default signal
// handling), killed when the thread that started it ends, and always
// reaped: the destructor kills a child that still runs and waits for it.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/PlatformError.h"
#include "Platform/Foundation/UniqueFd.h"
#include "Platform/Runtime/Result.h"

namespace halvo {

inline constexpr const char* kChildProcessErrorDomain = "HalvoChildProcess";

struct ChildProcessSpec {
    std::string program;                  // absolute path, run as is (no PATH search)
    std::vector<std::string> arguments;   // after argv[0], which is `program`
    std::vector<std::string> environment; // "NAME=value", the child's whole environment
    std::string workingDirectory = "/";
    // Give the child's stdout and stderr to outputFd() as one pipe; else
    // both go to /dev/null.
    bool captureOutput = false;
    // Bytes the child reads on stdin (from an in-memory file); empty:
    // stdin is /dev/null.
    std::string input;
};

// How a child ended.
struct ChildExit {
    bool signalled = false;
    int status = 0;  // exit status, or the signal number when signalled
    [[nodiscard]] bool succeeded() const noexcept { return !signalled && status == 0; }
    friend bool operator==(const ChildExit&, const ChildExit&) = default;
};

class ChildProcess {
public:
    // Starts the child. Fails when the program cannot be executed (the
    // exec error comes back through a close-on-exec pipe).
    [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> spawn(const ChildProcessSpec& spec);

    // Kills the child if it still runs and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // Readable once the child has ended (a pidfd).
    [[nodiscard]] int exitFd() const noexcept { return pidFd_.get(); }
    // The read end of the output pipe (non-blocking), or -1.
    [[nodiscard]] int outputFd() const noexcept { return output_.get(); }
    // Closes our end of the output pipe (e.g. after the child ended).
    void closeOutput() { output_.reset(); }

    // Sends a signal while the child has not been reaped; false otherwise.
    bool signal(int signalNumber);
    // Reaps the child if it has ended; none while it runs.
    std::optional<ChildExit> tryReap();
    // Kills (SIGKILL) and reaps; returns how it ended.
    ChildExit killAndReap();

    [[nodiscard]] std::optional<ChildExit> exit() const noexcept { return exit_; }

private:
    ChildProcess(pid_t pid, UniqueFd pidFd, UniqueFd output) : pid_(pid), pidFd_(std::move(pidFd)), output_(std::move(output)) {}
    std::optional<ChildExit> reap(bool wait);

    pid_t pid_;
    UniqueFd pidFd_;
    UniqueFd output_;
    std::optional<ChildExit> exit_;
};

}  // namespace halvo
