#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace halvo {

// One run of an outside tool whose standard output is wanted.
struct ToolRun {
    std::string program;                   // absolute path; no search along PATH
    std::vector<std::string> arguments;    // without the program name
    std::vector<std::string> environment;  // the child's whole environment, "NAME=value"
    std::size_t readSize = 65'536;         // bytes per read
    std::size_t outputLimit = 2'097'152;   // more than this fails the run
    // From the launch to the exit: a child still running then is killed.
    std::chrono::milliseconds deadline{10'000};
};

// Runs the tool with standard input and error on the null device and its
// standard output on a close-on-exec pipe, and yields everything it wrote,
// or none when it could not be launched, a read failed, it wrote more than
// the limit, it did not exit within the deadline, or it exited other than
// with status 0. The child runs in a process group of its own; whenever the
// run fails while it may still be running, the whole group is killed. The
// child is always reaped and the pipe always closed before this returns.
[[nodiscard]] std::optional<std::string> runTool(const ToolRun& run);

}  // namespace halvo
