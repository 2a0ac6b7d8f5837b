/*
 * Runs a DNS tool as a child process and waits for it to finish. It polls the child's exit
 * descriptor until the child is reaped or the deadline passes. A failure to start, a non-zero
 * exit, a signal or a timeout each becomes a kTunnelSettingsDnsFailed error worded around `shown`.
 */
#include "Platform/OpenVpnAdapter/DnsTool.h"

#include <poll.h>

#include "Platform/OpenVpnAdapter/TunnelSettingsError.h"
#include "Platform/Runtime/ChildProcess.h"

namespace halvo {

std::optional<PlatformError> runDnsTool(const std::string& program, const std::vector<std::string>& arguments,
                                        const std::string& input, std::chrono::milliseconds timeout,
                                        const std::string& shown) {
    ChildProcessSpec spec;
    spec.program = program;
    spec.arguments = arguments;
    // These two variables make the tool be looked up only in the system directories and run with C
    // locale output, whatever the caller's own environment holds.
    spec.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    spec.input = input;
    auto process = ChildProcess::spawn(spec);
    if (!process) {
        return tunnelSettingsError(kTunnelSettingsDnsFailed, shown + " could not be started: " + process.error().description + ".");
    }
    // The deadline is fixed once, so time spent across several wakeups counts against the one
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto exit = (*process)->tryReap()) {
            if (exit->succeeded()) return std::nullopt;
            return tunnelSettingsError(kTunnelSettingsDnsFailed,
                                       shown + (exit->signalled ? " was ended by signal " : " failed with status ") +
                                           std::to_string(exit->status) + ".");
        }
        // The remaining time is recomputed on each pass; with a 0 ms timeout, the first pass that
        // finds the child still running kills it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            (void)(*process)->killAndReap();
            return tunnelSettingsError(kTunnelSettingsDnsFailed, shown + " did not finish in time.");
        }
        // The poll result is ignored: either way the loop re-checks tryReap and the clock, so a
        // spurious or interrupted wakeup only costs one more pass.
        pollfd p{(*process)->exitFd(), POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
}

}  // namespace halvo
