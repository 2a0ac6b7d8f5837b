/*
 * Turns SIGTERM and SIGINT into Application::terminate calls on the main loop through a self-pipe.
 * install claims the one process-wide write descriptor, installs forwardSignal for each signal
 * while recording the old dispositions, and then watches the pipe's read end. The handler writes
 * one byte per signal, and drain, run by the loop, empties the pipe. The destructor undoes these
 * steps in reverse order.
 */
#include "Platform/AppKit/TerminationSignals.h"

#include <atomic>
#include <cerrno>
#include <signal.h>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/AppKit/Application.h"

namespace halvo {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

// Write end of the installed instance's pipe, or -1. It is atomic so the handler can read it
// without locks, and the compare-exchange in install lets one instance hold it at a time.
std::atomic<int> signalWriteFd{-1};

extern "C" void forwardSignal(int signo) {
    // Saved and restored around the write so that code interrupted by the signal never sees errno
    // changed.
    const int saved = errno;
    const int fd = signalWriteFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signo);
        // A full pipe already holds a pending request: dropping is fine.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

Expected<std::unique_ptr<TerminationSignals>, std::error_code> TerminationSignals::install(MainLoop& loop,
                                                                                          Application& application) {
    int fds[2];
    // Non-blocking, so a full pipe makes the handler's write fail instead of blocking in signal
    // context, and drain can stop at EAGAIN.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Unexpected(std::error_code(errno, std::system_category()));
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

    int expected = -1;
    if (!signalWriteFd.compare_exchange_strong(expected, writeEnd.get()))
        return Unexpected(std::make_error_code(std::errc::device_or_resource_busy));

    std::unique_ptr<TerminationSignals> routing(
        new TerminationSignals(application, std::move(readEnd), std::move(writeEnd)));
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : kSignals) {
        struct sigaction old {};
        if (::sigaction(signo, &action, &old) != 0) {
            const std::error_code error(errno, std::system_category());
            return Unexpected(error);  // the destructor restores what was set
        }
        routing->previous_.emplace_back(signo, old);
    }
    TerminationSignals* raw = routing.get();
    routing->watch_ = loop.watchFd(raw->readEnd_.get(), kFdReadable, [raw](std::uint32_t) { raw->drain(); });
    return routing;
}

TerminationSignals::TerminationSignals(Application& application, UniqueFd readEnd, UniqueFd writeEnd)
    : application_(application), readEnd_(std::move(readEnd)), writeEnd_(std::move(writeEnd)) {}

TerminationSignals::~TerminationSignals() {
    watch_.cancel();
    for (auto it = previous_.rbegin(); it != previous_.rend(); ++it) ::sigaction(it->first, &it->second, nullptr);
    int mine = writeEnd_.get();
    // Clears the slot only if it still holds this instance's descriptor. This also runs when
    // install fails after claiming the slot.
    signalWriteFd.compare_exchange_strong(mine, -1);
}

void TerminationSignals::drain() {
    std::size_t count = 0;
    unsigned char buffer[64];
    for (;;) {
        // Reads until the pipe is empty. A result of 0, or an error other than EINTR such as
        // EAGAIN, ends the loop; each byte counts as one signal.
        const ssize_t n = ::read(readEnd_.get(), buffer, sizeof buffer);
        if (n > 0) {
            count += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (count == 0) return;
    received_ += count;
    // One request per wake-up; a request while one waits is ignored anyway.
    application_.terminate();
}

}  // namespace halvo
