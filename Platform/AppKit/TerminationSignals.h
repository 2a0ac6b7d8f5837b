#pragma once

#include <signal.h>

#include <memory>
#include <system_error>
#include <vector>

#include "Platform/Foundation/Expected.h"
#include "Platform/Foundation/UniqueFd.h"
#include "Platform/Runtime/MainLoop.h"

namespace halvo {

class Application;

// Routes SIGTERM and SIGINT to the application as a termination request
// (Application::terminate) on the main loop, so a signal runs the same quit
// flow as the Quit command. The handler only writes the signal number to a
// pipe that the loop watches; whichever thread the signal lands on, nothing
// else runs in signal context.
//
// One instance at a time per process; destroying it restores the previous
// signal dispositions. Construct and destroy on the loop thread.
class TerminationSignals {
public:
    [[nodiscard]] static Expected<std::unique_ptr<TerminationSignals>, std::error_code> install(
        MainLoop& loop, Application& application);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Signals read from the pipe so far.
    [[nodiscard]] std::size_t signalsReceived() const { return received_; }

private:
    TerminationSignals(Application& application, UniqueFd readEnd, UniqueFd writeEnd);
    void drain();

    Application& application_;
    UniqueFd readEnd_;
    UniqueFd writeEnd_;
    std::vector<std::pair<int, struct sigaction>> previous_;
    std::size_t received_ = 0;
    FdWatch watch_;  // declared last: stops before the pipe closes
};

}  // namespace halvo
