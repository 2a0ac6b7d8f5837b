#pragma once

// MainLoop: the one event loop that main-thread code of the application and
// the extension runs on.
//
// Two clock modes:
//  - Mode::real: epoll + eventfd, timers on CLOCK_MONOTONIC (the uptime clock).
//    `run()` blocks the calling thread until `stop()`.
//  - Mode::virtualClock: for tests. Time stands still until the test moves it
//    with `advance(d)`; nothing ever sleeps. Posted work and due timers run
//    only inside `runUntilIdle()`, `advance()`, `runUntil()` or `run()`.
//
// Threading contract:
//  - `post`, `postAfter`, `stop`, `WorkItem::cancel` and `now()` are safe from
//    any thread. Everything else (fd watches, run*, advance, shutdown) belongs
//    to the loop thread: the thread that constructed the loop or last called
//    one of the run functions.
//  - Every callback (posted work, timers, fd handlers) runs on the loop thread,
//    one at a time.
//
// Ordering contract:
//  - Posted work runs FIFO in the order of `post` calls (per posting thread;
//    across threads in the order the internal lock was taken).
//  - Timers fire in (due time, insertion order). After each timer the posted
//    queue is drained completely, so work a timer posts runs before the next
//    timer, even if both timers are due at the same instant.
//  - A timer with delay 0 still goes through the timer queue: it never runs
//    inside the `postAfter` call.
//
// Shutdown: `shutdown()` (also run by the destructor) makes the loop refuse to
// fire timers. Every pending timer that has a discard handler gets it posted
// instead (this is how `sleep` fails when the loop goes away), timers created
// later are discarded at once, and posted work keeps running. The destructor
// then drains the posted queue and destroys coroutines that `spawn` started
// on this loop and that are still suspended, so nothing leaks.
//
// Process-wide loop: `MainLoop::main()` is the loop main-thread code uses.
// By default it is a real loop created on first use and never destroyed.
// Tests install their own virtual loop for a scope:
//
//   MainLoop loop(MainLoop::Mode::virtualClock);
//   ScopedMainLoop installed(loop);          // MainLoop::main() == loop
//   spawn(someTask());                        // first resume is posted
//   loop.runUntilIdle();                      // runs until it suspends on a timer
//   loop.advance(std::chrono::seconds(40));   // fires the 40 s of timers in order
//   EXPECT_EQ(loop.pendingTimerCount(), 0u);  // nothing left scheduled

#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <coroutine>

namespace halvo {

// Error domain and codes of the runtime's own failures (PlatformError).
inline constexpr const char* kRuntimeErrorDomain = "HalvoRuntime";
enum RuntimeErrorCode : int {
    kRuntimeLoopShutDown = 1,  // the main loop shut down before the wait ended
};

namespace detail {
struct TimerState;
struct WatchRecord;
struct LoopAnchor;
}  // namespace detail

// A handle on one `postAfter` timer. Copyable; dropping it does NOT cancel the
// timer. All members are thread-safe.
class WorkItem {
public:
    WorkItem() = default;
    // Stops the timer from firing (and from being discarded). No effect once
    // it fired or was already cancelled/discarded. Returns true when this call
    // prevented the work from running.
    bool cancel();
    // True while the timer has neither fired, nor been cancelled or discarded.
    [[nodiscard]] bool isPending() const;
    [[nodiscard]] bool isCancelled() const;

private:
    friend class MainLoop;
    explicit WorkItem(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TimerState> state_;
};

// Events of a file-descriptor watch (bit set).
enum FdEvents : std::uint32_t {
    kFdReadable = 1u << 0,
    kFdWritable = 1u << 1,
    kFdError = 1u << 2,   // reported even if not asked for
    kFdHangUp = 1u << 3,  // reported even if not asked for
};

class MainLoop;

// A handle on a loop for work that may finish after the loop is gone (a
// worker thread, a system callback): post() reaches the loop while it exists,
// and once the loop's destructor has let go of its queue the work is dropped
// instead (destroyed unrun, on the caller's thread). A raw MainLoop pointer
// kept by another thread would be a use-after-free there. Copyable; all
// members are thread-safe.
class LoopHandle {
public:
    LoopHandle() = default;
    // Posts `work` to the loop; false when the loop is gone and `work` was
    // dropped (also for a default-made handle).
    bool post(std::function<void()> work) const;

private:
    friend class MainLoop;
    explicit LoopHandle(std::shared_ptr<detail::LoopAnchor> anchor) : anchor_(std::move(anchor)) {}
    std::shared_ptr<detail::LoopAnchor> anchor_;
};

// RAII registration of a descriptor with the loop. Destroy (or `cancel()`) it
// before closing the descriptor, and before the loop goes away. Loop thread
// only. A handler may destroy its own watch while it runs. Readiness is
// level-triggered: a handler must read what is ready, or cancel its watch on
// error/hang-up, or the loop never becomes idle.
class [[nodiscard]] FdWatch {
public:
    FdWatch() = default;
    FdWatch(FdWatch&& other) noexcept;
    FdWatch& operator=(FdWatch&& other) noexcept;
    FdWatch(const FdWatch&) = delete;
    FdWatch& operator=(const FdWatch&) = delete;
    ~FdWatch();

    void cancel();
    [[nodiscard]] bool isActive() const { return loop_ != nullptr; }
    // Changes the events asked for (kFdReadable | kFdWritable).
    void setEvents(std::uint32_t events);

private:
    friend class MainLoop;
    FdWatch(MainLoop* loop, std::uint64_t id) : loop_(loop), id_(id) {}
    MainLoop* loop_ = nullptr;
    std::uint64_t id_ = 0;
};

class MainLoop {
public:
    enum class Mode { real, virtualClock };
    using Duration = std::chrono::nanoseconds;

    explicit MainLoop(Mode mode = Mode::real);
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // ---- process-wide loop -------------------------------------------------
    // The installed loop, else the default real loop (created on first use).
    static MainLoop& main();
    // Installs `loop` as main (nullptr restores the default); returns the loop
    // that was installed before. Prefer ScopedMainLoop.
    static MainLoop* setMainForTesting(MainLoop* loop);

    [[nodiscard]] Mode mode() const { return mode_; }

    // ---- scheduling (any thread) -------------------------------------------
    void post(std::function<void()> work);
    // A handle that stays safe to post through after this loop is destroyed.
    [[nodiscard]] LoopHandle handle() const { return LoopHandle(anchor_); }
    // Runs `work` once `delay` has passed (negative counts as 0). When the
    // loop shuts down before that, `onDiscard` (if any) is posted instead.
    WorkItem postAfter(Duration delay, std::function<void()> work,
                       std::function<void()> onDiscard = {});

    // ---- clock (any thread) ------------------------------------------------
    // Monotonic time since an arbitrary origin. Real mode: CLOCK_MONOTONIC.
    // Virtual mode: starts at one hour and moves only by advance()/run().
    [[nodiscard]] Duration now() const;
    // now() in seconds, the form in which deadlines are kept.
    [[nodiscard]] double uptimeSeconds() const;

    // ---- file descriptors (loop thread) ------------------------------------
    // `handler` receives the FdEvents that occurred. Works in both modes (in
    // virtual mode descriptors are polled without blocking in runUntilIdle).
    FdWatch watchFd(int fd, std::uint32_t events, std::function<void(std::uint32_t)> handler);

    // ---- running (loop thread) ---------------------------------------------
    // Runs until stop(), also one asked for before run() began. In virtual
    // mode, whenever nothing is ready the clock jumps to the next timer; with
    // no timer it blocks for posts/fds.
    void run();
    // Thread-safe: makes run()/runUntil() return after the current callback.
    void stop();

    // Runs posted work, due timers and ready descriptors (without blocking)
    // until nothing is left to do now. Returns how many callbacks ran. A test
    // that guards against endless reposting passes `limit`: the call returns
    // once that many callbacks ran, whether idle or not.
    std::size_t runUntilIdle(std::size_t limit = SIZE_MAX);
    // Virtual mode only: moves the clock forward by `d`, firing every timer
    // that falls due on the way in (due time, insertion order), each at its
    // own due time, draining posted work after each; ends with runUntilIdle().
    void advance(Duration d);
    // Processes events (blocking for posts and descriptors, real time) until
    // `done()` is true or `realLimit` of real time passed. In virtual mode the
    // clock does not move. Returns done().
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds realLimit = std::chrono::seconds(5));

    // Timers that are still to fire (not fired, cancelled or discarded).
    [[nodiscard]] std::size_t pendingTimerCount() const;
    // Posted work not yet run.
    [[nodiscard]] std::size_t pendingPostCount() const;

    // Refuses further timer firing; see the header comment. Loop thread.
    void shutdown();
    [[nodiscard]] bool isShutDown() const { return shutDown_.load(); }

    [[nodiscard]] bool isLoopThread() const;
    // The loop whose run function (run, runUntil, runUntilIdle, advance, or
    // the destructor's last drain) the calling thread is inside; nullptr
    // outside any. Work that belongs to one loop checks it to know whether it
    // must move there first (see resumeOn).
    [[nodiscard]] static MainLoop* current();

    // Used by spawn(): roots of detached coroutines, destroyed with the loop.
    // Thread-safe, so spawn() may be called from any thread.
    void adoptCoroutine(std::coroutine_handle<> root);
    void releaseCoroutine(std::coroutine_handle<> root);

private:
    friend class FdWatch;
    struct TimerKey {
        std::int64_t due;
        std::uint64_t sequence;
        bool operator<(const TimerKey& o) const {
            return due != o.due ? due < o.due : sequence < o.sequence;
        }
    };

    std::int64_t nowNanos() const;
    void wake();
    void claimThread();
    std::size_t drainPosts(std::size_t limit = SIZE_MAX);
    // runUntilIdle's work; a run that is `stoppable` also ends once stop()
    // was asked for, and any once `until` has passed or `done` says so
    // (asked after every 100 ms of work without pause).
    std::size_t runReady(std::size_t limit, bool stoppable,
                         std::optional<std::chrono::steady_clock::time_point> until,
                         const std::function<bool()>* done);
    // Fires the first pending timer due at or before `limit`; false if none.
    bool fireOneTimer(std::int64_t limit);
    std::int64_t nextTimerDue();  // INT64_MAX when none
    std::size_t pollFds(int timeoutMs);
    void removeWatch(std::uint64_t id);
    void modifyWatch(std::uint64_t id, std::uint32_t events);
    void discardAllTimers();

    const Mode mode_;
    const std::shared_ptr<detail::LoopAnchor> anchor_;
    int epollFd_ = -1;
    int eventFd_ = -1;
    std::atomic<std::int64_t> virtualNow_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> shutDown_{false};
    std::atomic<std::thread::id> loopThread_;

    mutable std::mutex mutex_;  // guards posts_, timers_, sequence_
    std::deque<std::function<void()>> posts_;
    std::map<TimerKey, std::shared_ptr<detail::TimerState>> timers_;
    std::uint64_t sequence_ = 0;

    // Loop thread only.
    std::unordered_map<std::uint64_t, std::shared_ptr<detail::WatchRecord>> watches_;
    std::uint64_t nextWatchId_ = 1;
    std::mutex rootsMutex_;
    std::unordered_set<void*> roots_;
};

// Installs a loop as MainLoop::main() for the lifetime of this object.
class ScopedMainLoop {
public:
    explicit ScopedMainLoop(MainLoop& loop) : previous_(MainLoop::setMainForTesting(&loop)) {}
    ~ScopedMainLoop() { MainLoop::setMainForTesting(previous_); }
    ScopedMainLoop(const ScopedMainLoop&) = delete;
    ScopedMainLoop& operator=(const ScopedMainLoop&) = delete;

private:
    MainLoop* previous_;
};

}  // namespace halvo
