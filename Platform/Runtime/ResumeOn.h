#pragma once

// co_await resumeOn(loop): moves the awaiting coroutine onto `loop`.
//
// When the coroutine already runs inside `loop` (MainLoop::current()), it
// goes on at once; otherwise (awaited from another loop, or from a thread
// that runs no loop) it suspends and is resumed by work posted to `loop`, so
// everything after the co_await runs on `loop`'s thread, in its own step.
// `loop` must outlive the suspension (the awaiting code owns or references
// it); if it is destroyed first, the coroutine is never resumed.

#include <coroutine>

#include "Platform/Runtime/MainLoop.h"

namespace halvo {

class [[nodiscard]] ResumeOnAwaiter {
public:
    explicit ResumeOnAwaiter(MainLoop& loop) : loop_(loop) {}
    bool await_ready() const noexcept { return MainLoop::current() == &loop_; }
    void await_suspend(std::coroutine_handle<> waiter) {
        loop_.post([waiter] { waiter.resume(); });
    }
    void await_resume() const noexcept {}

private:
    MainLoop& loop_;
};

[[nodiscard]] inline ResumeOnAwaiter resumeOn(MainLoop& loop) { return ResumeOnAwaiter(loop); }

}  // namespace halvo
