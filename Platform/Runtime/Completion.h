#pragma once

// Adapter from completion-handler APIs to awaitables.
//
//   Result<bool, MyError> r = co_await awaitCompletion<Result<bool, MyError>>(
//       [&](Completion<Result<bool, MyError>> done) { api.read(std::move(done)); });
//
// The starter runs when the task awaits (on the loop thread) and receives a
// Completion, a copyable, thread-safe callable:
//  - the first call delivers the value; later calls are ignored (they return
//    false), so an API that completes twice is harmless;
//  - a call made inside the starter itself continues the task without
//    suspending; any later call posts the resume to the loop, so the task
//    never runs inside the caller's step, whatever thread calls;
//  - if the waiting task is destroyed first, the call does nothing; if the
//    loop is destroyed first (it destroys the waiting task too), the call
//    does nothing either: the resume goes through a LoopHandle.
// A Completion that is dropped without being called leaves the task
// suspended (until the loop is destroyed); APIs must always complete.

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "Platform/Runtime/MainLoop.h"

namespace halvo {

namespace detail {

template <typename T>
struct CompletionState {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    enum class Phase { idle, starting, suspended };

    std::mutex mutex;
    Phase phase = Phase::idle;
    bool completed = false;
    bool abandoned = false;
    std::optional<Stored> value;
    std::coroutine_handle<> waiter;
    LoopHandle loop;  // set before any delivery; never a raw pointer, see deliver()

    bool deliver(Stored v, const std::shared_ptr<CompletionState>& self) {
        bool resumeLater = false;
        {
            std::lock_guard lock(mutex);
            if (completed) return false;
            completed = true;
            value.emplace(std::move(v));
            resumeLater = phase == Phase::suspended && !abandoned;
        }
        // Decided under the lock, posted after it: the loop may be destroyed
        // in between, which the handle turns into a dropped post.
        if (resumeLater) {
            loop.post([self] {
                std::coroutine_handle<> h;
                {
                    std::lock_guard lock(self->mutex);
                    if (self->abandoned) return;
                    h = self->waiter;
                }
                h.resume();
            });
        }
        return true;
    }
};

}  // namespace detail

template <typename T>
class Completion {
public:
    explicit Completion(std::shared_ptr<detail::CompletionState<T>> state) : state_(std::move(state)) {}
    // Returns false when a value was already delivered.
    bool operator()(T value) const { return state_->deliver(std::move(value), state_); }

private:
    std::shared_ptr<detail::CompletionState<T>> state_;
};

template <>
class Completion<void> {
public:
    explicit Completion(std::shared_ptr<detail::CompletionState<void>> state) : state_(std::move(state)) {}
    bool operator()() const { return state_->deliver(std::monostate{}, state_); }

private:
    std::shared_ptr<detail::CompletionState<void>> state_;
};

template <typename T, typename Starter>
class [[nodiscard]] CompletionAwaiter {
public:
    CompletionAwaiter(MainLoop& loop, Starter starter)
        : starter_(std::move(starter)), state_(std::make_shared<detail::CompletionState<T>>()) {
        state_->loop = loop.handle();
    }
    CompletionAwaiter(const CompletionAwaiter&) = delete;
    CompletionAwaiter& operator=(const CompletionAwaiter&) = delete;
    ~CompletionAwaiter() {
        std::lock_guard lock(state_->mutex);
        state_->abandoned = true;
    }

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiter) {
        {
            std::lock_guard lock(state_->mutex);
            state_->phase = detail::CompletionState<T>::Phase::starting;
            state_->waiter = waiter;
        }
        starter_(Completion<T>(state_));
        std::lock_guard lock(state_->mutex);
        if (state_->completed) {
            state_->phase = detail::CompletionState<T>::Phase::idle;
            return false;  // completed inside the starter: go on without suspending
        }
        state_->phase = detail::CompletionState<T>::Phase::suspended;
        return true;
    }
    T await_resume() {
        if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }

private:
    Starter starter_;
    std::shared_ptr<detail::CompletionState<T>> state_;
};

template <typename T, typename Starter>
[[nodiscard]] CompletionAwaiter<T, std::decay_t<Starter>> awaitCompletion(MainLoop& loop, Starter&& starter) {
    return CompletionAwaiter<T, std::decay_t<Starter>>(loop, std::forward<Starter>(starter));
}
template <typename T, typename Starter>
[[nodiscard]] CompletionAwaiter<T, std::decay_t<Starter>> awaitCompletion(Starter&& starter) {
    return CompletionAwaiter<T, std::decay_t<Starter>>(MainLoop::main(), std::forward<Starter>(starter));
}

}  // namespace halvo
