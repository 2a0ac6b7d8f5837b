#pragma once

// Task<T>: an asynchronous operation bound to the main loop (C++20 coroutine).
//
//   Task<int> answer() { co_return 42; }
//   Task<void> work() {
//       int a = co_await answer();                       // child task
//       Result<void> slept = co_await sleep(100ms);      // timer queue
//       int b = co_await awaitCompletion<int>([](Completion<int> done) {
//           startSomething(std::move(done));             // completion-style API
//       });
//   }
//   spawn(work());                                       // fire and forget
//
// Contracts:
//  - Lazy: creating a Task runs nothing. It starts when awaited or spawned.
//  - Awaiting a child task runs the child at once and continues the parent
//    directly when the child finishes (symmetric transfer, no trip through the
//    loop).
//  - spawn() posts the first resume to the loop, so a task started from inside
//    a callback never runs in the middle of the caller's step. The spawned
//    coroutine owns itself; the loop destroys it if it is still suspended when
//    the loop is destroyed (after shutdown gave sleeps the chance to fail).
//  - A Task object owns its coroutine: destroying an un-started or suspended
//    Task destroys the frame (and the chain of children it awaits).
//  - Everything runs on the loop thread: resumptions from timers and from
//    completions are posted to the loop.
//  - Exceptions thrown inside a task propagate to the awaiting parent; an
//    exception escaping a spawned task terminates the process. Report errors
//    with Result instead.
//  - Pitfall: a lambda coroutine's captures live in the lambda object, not in
//    the coroutine frame. Pass state as parameters (they are copied into the
//    frame), or keep the lambda alive until the task ends.
//
// Driving a coroutine in a test with the virtual clock:
//
//   MainLoop loop(MainLoop::Mode::virtualClock);
//   ScopedMainLoop installed(loop);
//   auto outcome = spawnWithResult(coordinator.connect("de-1", profile));
//   loop.runUntilIdle();              // runs until the task waits on a timer/gate
//   EXPECT_FALSE(outcome->has_value());
//   loop.advance(std::chrono::seconds(40));   // 400 polls of 0.1 s, in ms of real time
//   ASSERT_TRUE(outcome->has_value());
//   EXPECT_EQ(loop.pendingTimerCount(), 0u);

#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "Platform/Runtime/MainLoop.h"

namespace halvo {

template <typename T = void>
class Task;

namespace detail {

[[noreturn]] inline void awaitedEmptyTask() noexcept {
    std::fputs("Task misused: an empty task was awaited\n", stderr);
    std::abort();
}

struct TaskPromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr exception;

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
            auto next = self.promise().continuation;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };

    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <typename T>
struct TaskPromise : TaskPromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <typename U = T>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        if (exception) std::rethrow_exception(exception);
        return std::move(*value);
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (exception) std::rethrow_exception(exception);
    }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;
    using Value = T;

    Task() = default;
    explicit Task(Handle h) noexcept : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    [[nodiscard]] bool valid() const { return static_cast<bool>(handle_); }
    [[nodiscard]] bool done() const { return handle_ && handle_.done(); }

    struct Awaiter {
        Handle child;
        bool await_ready() const noexcept {
            // An empty Task (moved from, released or default-made) has no
            // value to give: a programming fault, reported in every build.
            if (!child) detail::awaitedEmptyTask();
            return child.done();
        }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
            child.promise().continuation = parent;
            return child;  // start (or continue) the child right away
        }
        T await_resume() { return child.promise().take(); }
    };
    // Awaiting runs the task to completion and yields its value. The Task
    // object keeps owning the frame (destroyed with the Task).
    Awaiter operator co_await() & noexcept { return Awaiter{handle_}; }
    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

    // Gives up ownership of the frame (used by spawn).
    Handle release() noexcept { return std::exchange(handle_, {}); }

private:
    void reset() {
        if (handle_) std::exchange(handle_, {}).destroy();
    }
    Handle handle_;
};

namespace detail {

template <typename T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// The self-owning root frame spawn() creates around a task.
struct DetachedTask {
    struct promise_type {
        MainLoop* loop = nullptr;
        DetachedTask get_return_object() noexcept {
            return DetachedTask{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }  // frees itself
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
        ~promise_type() {
            if (loop) loop->releaseCoroutine(std::coroutine_handle<promise_type>::from_promise(*this));
        }
    };
    std::coroutine_handle<promise_type> handle;
};

template <typename T, typename Callback>
DetachedTask runDetached(Task<T> task, Callback onDone) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        if constexpr (!std::is_same_v<Callback, std::nullptr_t>) {
            if (onDone) onDone();
        }
    } else {
        T value = co_await std::move(task);
        if constexpr (!std::is_same_v<Callback, std::nullptr_t>) {
            if (onDone) onDone(std::move(value));
        }
    }
}

template <typename T, typename Callback>
void spawnOn(MainLoop& loop, Task<T> task, Callback onDone) {
    auto detached = runDetached<T>(std::move(task), std::move(onDone));
    auto handle = detached.handle;
    handle.promise().loop = &loop;
    loop.adoptCoroutine(handle);
    loop.post([handle] { handle.resume(); });
}

}  // namespace detail

// Starts `task` on `loop`: the first resume is posted, never run inline.
// `onDone` (optional) receives the task's value on the loop thread. May be
// called from any thread; the task itself always runs on the loop thread.
template <typename T>
void spawn(MainLoop& loop, Task<T> task) {
    detail::spawnOn<T>(loop, std::move(task), nullptr);
}
template <typename T, typename F>
void spawn(MainLoop& loop, Task<T> task, F onDone) {
    if constexpr (std::is_void_v<T>) {
        detail::spawnOn<T>(loop, std::move(task), std::function<void()>(std::move(onDone)));
    } else {
        detail::spawnOn<T>(loop, std::move(task), std::function<void(T)>(std::move(onDone)));
    }
}
// The same on MainLoop::main().
template <typename T>
void spawn(Task<T> task) {
    spawn(MainLoop::main(), std::move(task));
}
template <typename T, typename F>
void spawn(Task<T> task, F onDone) {
    spawn(MainLoop::main(), std::move(task), std::move(onDone));
}

// For tests: spawns `task` and returns a slot that holds its value once it
// finished (for Task<void>, a bool that turns true).
template <typename T>
auto spawnWithResult(MainLoop& loop, Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        auto finished = std::make_shared<bool>(false);
        spawn(loop, std::move(task), [finished] { *finished = true; });
        return finished;
    } else {
        auto slot = std::make_shared<std::optional<T>>();
        spawn(loop, std::move(task), [slot](T value) { slot->emplace(std::move(value)); });
        return slot;
    }
}
template <typename T>
auto spawnWithResult(Task<T> task) {
    return spawnWithResult(MainLoop::main(), std::move(task));
}

}  // namespace halvo
