#pragma once

// sleep(d): suspends the current task for `d` on the loop's clock.
//
//   Result<void> slept = co_await sleep(std::chrono::milliseconds(100));
//   if (!slept) { /* the loop shut down: stop waiting */ }
//
// Always goes through the timer queue, also for 0: it never resumes inline.
// Succeeds when the timer fires; fails with kRuntimeErrorDomain /
// kRuntimeLoopShutDown when the loop shuts down first (at once if it already
// has). Destroying the suspended task cancels the timer.

#include <coroutine>

#include "Platform/Foundation/PlatformError.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/Runtime/Result.h"

namespace halvo {

[[nodiscard]] inline PlatformError loopShutDownError() {
    return PlatformError{kRuntimeErrorDomain, kRuntimeLoopShutDown, "The main loop shut down."};
}

class [[nodiscard]] SleepAwaiter {
public:
    SleepAwaiter(MainLoop& loop, MainLoop::Duration delay) : loop_(loop), delay_(delay) {}
    SleepAwaiter(const SleepAwaiter&) = delete;
    SleepAwaiter& operator=(const SleepAwaiter&) = delete;
    ~SleepAwaiter() { timer_.cancel(); }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) {
        // `this` lives in the suspended frame; if the frame is destroyed the
        // destructor cancels the timer, so neither callback can run.
        timer_ = loop_.postAfter(
            delay_,
            [this, waiter] {
                result_ = Result<void>();
                waiter.resume();
            },
            [this, waiter] {
                result_ = failure(loopShutDownError());
                waiter.resume();
            });
    }
    Result<void> await_resume() { return result_; }

private:
    MainLoop& loop_;
    MainLoop::Duration delay_;
    WorkItem timer_;
    Result<void> result_ = failure(loopShutDownError());
};

[[nodiscard]] inline SleepAwaiter sleep(MainLoop& loop, MainLoop::Duration delay) {
    return SleepAwaiter(loop, delay);
}
[[nodiscard]] inline SleepAwaiter sleep(MainLoop::Duration delay) {
    return SleepAwaiter(MainLoop::main(), delay);
}

}  // namespace halvo
