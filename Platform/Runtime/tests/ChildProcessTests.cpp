/*
 * Tests ChildProcess on Linux. They cover spawning with given arguments, environment, working
 * directory and captured output; errors for a program or directory that cannot be used; signalling
 * and reaping; the destructor killing and reaping; and the child dying with the thread that
 * started it. Helpers wait on exitFd and outputFd with a 10-second real-time poll and check /proc
 * to see whether a pid still exists.
 */
#include "Platform/Runtime/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

namespace halvo {
namespace {

// Waits (in real time) for the child's end; this waits for an event, it
// does not measure a time-out.
bool waitForExit(ChildProcess& p) {
    // poll returns 1 once exitFd is readable, which marks the child's end, and 0 if 10 s pass
    // first.
    pollfd fd{p.exitFd(), POLLIN, 0};
    return ::poll(&fd, 1, 10'000) == 1;
}

std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // Reading stops at end of file (n == 0), on a read error, or after 10 s without data.
        if (::poll(&p, 1, 10'000) != 1) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// A zombie still has a /proc entry, so false means the pid is gone and has been reaped.
bool processExists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(ChildProcessTest, RunsWithTheGivenEnvironmentDirectoryAndOutput) {
    ChildProcessSpec spec;
    spec.program = "/bin/sh";
    // Expected output: pwd prints /usr, env shows only ONLY=this plus the PWD the shell sets
    // itself, and the stderr line follows, so stderr arrives on the same captured descriptor.
    spec.arguments = {"-c", "pwd; /usr/bin/env; echo oops >&2; exit 3"};
    spec.environment = {"ONLY=this"};
    spec.workingDirectory = "/usr";
    spec.captureOutput = true;
    auto process = ChildProcess::spawn(spec);
    ASSERT_TRUE(process.ok()) << process.error().description;
    const std::string output = readAll((*process)->outputFd());
    EXPECT_EQ(output, "/usr\nONLY=this\nPWD=/usr\noops\n");
    ASSERT_TRUE(waitForExit(**process));
    // ChildExit{false, 3}: the child was not ended by a signal and exited with code 3.
    EXPECT_EQ((*process)->tryReap(), (ChildExit{false, 3}));
    EXPECT_FALSE((*process)->signal(SIGTERM));  // reaped: its pid is no longer ours
}

TEST(ChildProcessTest, TheChildInheritsNoOtherDescriptor) {
    // A descriptor someone opened without close-on-exec.
    UniqueFd leaked(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaked);
    ChildProcessSpec spec;
    spec.program = "/usr/bin/ls";
    // Listing /proc/self/fd shows the descriptors open in the ls process itself.
    spec.arguments = {"/proc/self/fd"};
    spec.captureOutput = true;
    auto process = ChildProcess::spawn(spec);
    ASSERT_TRUE(process.ok());
    // 0-2 and the descriptor ls itself opens for the listing.
    EXPECT_EQ(readAll((*process)->outputFd()), "0\n1\n2\n3\n");
}

TEST(ChildProcessTest, AProgramThatCannotRunIsAnError) {
    ChildProcessSpec spec;
    spec.program = "/nonexistent/openvpn";
    auto process = ChildProcess::spawn(spec);
    ASSERT_FALSE(process.ok());
    EXPECT_EQ(process.error().domain, kChildProcessErrorDomain);
    // A missing program and a missing working directory both report ENOENT in
    // kChildProcessErrorDomain.
    EXPECT_EQ(process.error().code, ENOENT);

    spec.program = "/bin/sh";
    spec.workingDirectory = "/nonexistent";
    process = ChildProcess::spawn(spec);
    ASSERT_FALSE(process.ok());
    EXPECT_EQ(process.error().code, ENOENT);
}

TEST(ChildProcessTest, SignalsAndReaping) {
    ChildProcessSpec spec;
    spec.program = "/usr/bin/sleep";
    spec.arguments = {"60"};
    auto process = ChildProcess::spawn(spec);
    ASSERT_TRUE(process.ok());
    // nullopt: the child is still running, so there is nothing to reap yet.
    EXPECT_EQ((*process)->tryReap(), std::nullopt);
    EXPECT_TRUE((*process)->signal(SIGTERM));
    ASSERT_TRUE(waitForExit(**process));
    EXPECT_EQ((*process)->tryReap(), (ChildExit{true, SIGTERM}));
    // After reaping, exit() keeps reporting the recorded status.
    EXPECT_EQ((*process)->exit(), (ChildExit{true, SIGTERM}));
}

TEST(ChildProcessTest, DestroyingTheObjectKillsAndReapsTheChild) {
    ChildProcessSpec spec;
    spec.program = "/usr/bin/sleep";
    spec.arguments = {"60"};
    auto process = ChildProcess::spawn(spec);
    ASSERT_TRUE(process.ok());
    const pid_t pid = (*process)->pid();
    ASSERT_TRUE(processExists(pid));
    // Assigning a failure destroys the held ChildProcess object.
    process = failure(PlatformError{});  // destroys the object
    EXPECT_FALSE(processExists(pid));     // neither running nor a zombie
}

TEST(ChildProcessTest, TheChildDiesWithTheThreadThatStartedIt) {
    std::unique_ptr<ChildProcess> process;
    std::thread starter([&] {
        ChildProcessSpec spec;
        spec.program = "/usr/bin/sleep";
        spec.arguments = {"60"};
        auto spawned = ChildProcess::spawn(spec);
        if (spawned) process = std::move(*spawned);
    });
    starter.join();
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(waitForExit(*process));
    // The starting thread has ended, but the process and the ChildProcess object live on, and the
    // child is found ended by SIGKILL.
    EXPECT_EQ(process->tryReap(), (ChildExit{true, SIGKILL}));
}

}  // namespace
}  // namespace halvo
