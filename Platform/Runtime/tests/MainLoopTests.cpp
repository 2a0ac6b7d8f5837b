/*
 * Tests MainLoop's ordering, timers, cancellation, shutdown, cross-thread posts, descriptor
 * watches, the installed main loop, LoopHandle and current(). Most tests use virtual-clock mode,
 * where time moves only through advance() or run(), so timer order can be checked exactly.
 * Real-mode tests cover eventfd wake-ups, real timers and readiness that never runs out.
 */
#include "Platform/Runtime/MainLoop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace halvo {
namespace {

using namespace std::chrono_literals;

// Fixture: a virtual-clock loop plus a log that records the order in which callbacks ran.
class VirtualLoopTest : public ::testing::Test {
protected:
    MainLoop loop{MainLoop::Mode::virtualClock};
    std::vector<std::string> log;
};

TEST_F(VirtualLoopTest, PostRunsFifoAndOnlyWhenTheLoopRuns) {
    loop.post([&] { log.push_back("a"); });
    loop.post([&] {
        log.push_back("b");
        loop.post([&] { log.push_back("d"); });
    });
    loop.post([&] { log.push_back("c"); });
    EXPECT_TRUE(log.empty());
    // 4 = three posts plus "d", which "b" posts while running; FIFO order puts "d" after "c",
    // which was queued earlier.
    EXPECT_EQ(loop.runUntilIdle(), 4u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(VirtualLoopTest, RunUntilIdleStopsAtItsLimitWhenWorkKeepsReposting) {
    // Each run posts another copy of again, so the queue never empties and only the limit of 50
    // ends runUntilIdle, leaving one copy queued.
    std::function<void()> again = [&] { loop.post(again); };
    loop.post(again);
    EXPECT_EQ(loop.runUntilIdle(50), 50u);
    EXPECT_EQ(loop.pendingPostCount(), 1u);
    again = nullptr;  // the queued copy posts an empty function, which ends the chain
    loop.runUntilIdle();
    EXPECT_EQ(loop.pendingPostCount(), 0u);
}

TEST_F(VirtualLoopTest, TimersFireInDueThenInsertionOrderAndDrainPostsAfterEach) {
    const auto start = loop.now();
    loop.postAfter(20ms, [&] { log.push_back("t20"); });
    loop.postAfter(10ms, [&] {
        log.push_back("t10a");
        EXPECT_EQ(loop.now() - start, 10ms);  // fired at its own due time
        loop.post([&] { log.push_back("posted-by-t10a"); });
    });
    loop.postAfter(10ms, [&] { log.push_back("t10b"); });
    loop.postAfter(25ms, [&] { log.push_back("t25"); });
    EXPECT_EQ(loop.pendingTimerCount(), 4u);

    loop.advance(20ms);
    // Both 10 ms timers are due at once and fire in insertion order, and the post made by t10a
    // runs before t10b. t20 fires at 20 ms, and t25 stays pending.
    EXPECT_EQ(log, (std::vector<std::string>{"t10a", "posted-by-t10a", "t10b", "t20"}));
    EXPECT_EQ(loop.now() - start, 20ms);
    EXPECT_EQ(loop.pendingTimerCount(), 1u);
    loop.advance(5ms);
    EXPECT_EQ(log.back(), "t25");
    EXPECT_EQ(loop.pendingTimerCount(), 0u);
}

TEST_F(VirtualLoopTest, ZeroDelayTimerNeverRunsInsidePostAfter) {
    loop.postAfter(0ms, [&] { log.push_back("zero"); });
    // A negative delay counts as due now, just like 0, and the order among due timers stays
    // insertion order.
    loop.postAfter(-5ms, [&] { log.push_back("negative"); });
    EXPECT_TRUE(log.empty());
    loop.runUntilIdle();  // due now: runs without moving the clock
    EXPECT_EQ(log, (std::vector<std::string>{"zero", "negative"}));
}

TEST_F(VirtualLoopTest, TimerScheduledByATimerFiresWithinTheSameAdvance) {
    loop.postAfter(100ms, [&] {
        log.push_back("first");
        loop.postAfter(100ms, [&] { log.push_back("second"); });
    });
    // "second" is due at 100 + 100 = 200 ms, which is still within this advance, so it fires too.
    loop.advance(200ms);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
}

TEST_F(VirtualLoopTest, CancelledWorkItemNeverRuns) {
    WorkItem item = loop.postAfter(10ms, [&] { log.push_back("x"); });
    EXPECT_TRUE(item.isPending());
    EXPECT_TRUE(item.cancel());
    // cancel() returns true only for the call that actually cancels; a second call returns false.
    EXPECT_FALSE(item.cancel());
    EXPECT_TRUE(item.isCancelled());
    EXPECT_EQ(loop.pendingTimerCount(), 0u);
    loop.advance(1s);
    EXPECT_TRUE(log.empty());

    WorkItem fired = loop.postAfter(1ms, [&] { log.push_back("y"); });
    loop.advance(1ms);
    EXPECT_FALSE(fired.cancel());  // too late: already ran
    EXPECT_EQ(log, (std::vector<std::string>{"y"}));
}

TEST_F(VirtualLoopTest, ShutdownDiscardsTimersAndPostsTheirDiscardHandlers) {
    loop.postAfter(10ms, [&] { log.push_back("fired"); }, [&] { log.push_back("discarded"); });
    loop.postAfter(10ms, [&] { log.push_back("plain fired"); });
    WorkItem cancelled = loop.postAfter(10ms, [&] {}, [&] { log.push_back("cancelled discarded"); });
    loop.shutdown();
    // The fired callbacks never run, and the timer without a discard handler is dropped silently.
    EXPECT_TRUE(log.empty()) << "discard handlers are posted, not run inside shutdown()";
    // After shutdown the item can still be cancelled, and doing so suppresses its discard handler:
    // only "discarded" reaches the log.
    EXPECT_TRUE(cancelled.cancel());
    loop.advance(1s);
    EXPECT_EQ(log, (std::vector<std::string>{"discarded"}));

    log.clear();
    // A timer added after shutdown is discarded at once: only its discard handler runs, and no
    // timer stays pending.
    loop.postAfter(0ms, [&] { log.push_back("late fired"); }, [&] { log.push_back("late discarded"); });
    loop.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"late discarded"}));
    EXPECT_EQ(loop.pendingTimerCount(), 0u);
}

TEST_F(VirtualLoopTest, PostsFromOtherThreadsAllArrive) {
    std::atomic<int> count{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // 4 threads × 250 posts = 1000; posts from other threads must all arrive without loss.
            for (int i = 0; i < 250; ++i) loop.post([&] { ++count; });
        });
    for (auto& t : threads) t.join();
    loop.runUntilIdle();
    EXPECT_EQ(count.load(), 1000);
}

// In virtual mode run() jumps the clock to the next timer instead of waiting, so the clock stands
// at exactly 30 s when stop() ends the run.
TEST_F(VirtualLoopTest, RunJumpsTheClockUntilStopped) {
    const auto start = loop.now();
    loop.postAfter(30s, [&] { loop.stop(); });
    loop.run();
    EXPECT_EQ(loop.now() - start, 30s);
}

TEST(MainLoopMain, ScopedInstallReplacesAndRestoresTheMainLoop) {
    MainLoop& fallback = MainLoop::main();
    {
        MainLoop loop(MainLoop::Mode::virtualClock);
        // Installs nest like a stack: each ScopedMainLoop restores the previous main loop, and the
        // fallback used when none is installed is a real-mode loop.
        ScopedMainLoop installed(loop);
        EXPECT_EQ(&MainLoop::main(), &loop);
        {
            MainLoop inner(MainLoop::Mode::virtualClock);
            ScopedMainLoop nested(inner);
            EXPECT_EQ(&MainLoop::main(), &inner);
        }
        EXPECT_EQ(&MainLoop::main(), &loop);
    }
    EXPECT_EQ(&MainLoop::main(), &fallback);
    EXPECT_EQ(fallback.mode(), MainLoop::Mode::real);
}

struct Pipe {
    int fds[2] = {-1, -1};
    // A non-blocking, close-on-exec pipe; a descriptor set to -1 is skipped by the destructor.
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe() {
        if (fds[0] >= 0) ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
};

TEST(MainLoopReal, RunsPostsFromAnotherThreadAndTimersUntilStopped) {
    MainLoop loop(MainLoop::Mode::real);
    std::vector<std::string> log;
    // The post from the other thread runs before the 2 ms timer, which gives the expected log
    // order.
    std::thread poster([&] { loop.post([&] { log.push_back("from thread"); }); });
    poster.join();
    const auto before = loop.now();
    loop.postAfter(2ms, [&] {
        log.push_back("timer");
        // On the real clock a timer fires no earlier than its delay.
        EXPECT_GE(loop.now() - before, 2ms);
        loop.stop();
    });
    loop.run();
    EXPECT_EQ(log, (std::vector<std::string>{"from thread", "timer"}));
}

TEST(MainLoopReal, StopFromAnotherThreadWakesABlockedRun) {
    MainLoop loop(MainLoop::Mode::real);
    // The thread may call stop() before or after run() starts; the test relies on run() returning
    // in both orders.
    std::thread stopper([&] { loop.stop(); });
    loop.run();  // returns: stop() wakes the eventfd
    stopper.join();
}

TEST(MainLoopReal, FdWatchReportsReadableAndMayCancelItselfInItsHandler) {
    MainLoop loop(MainLoop::Mode::real);
    Pipe pipe;
    int calls = 0;
    FdWatch watch;
    // The handler captures watch by reference, and it is assigned before the loop runs, so
    // cancel() acts on this very watch.
    watch = loop.watchFd(pipe.fds[0], kFdReadable, [&](std::uint32_t events) {
        ++calls;
        EXPECT_TRUE(events & kFdReadable);
        watch.cancel();  // removing itself mid-call is allowed
    });
    ASSERT_TRUE(watch.isActive());
    ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
    EXPECT_TRUE(loop.runUntil([&] { return calls > 0; }));
    // Readiness is level-triggered, so with the byte still unread only the cancel keeps calls at
    // 1.
    loop.runUntilIdle();  // the byte is still unread: a live watch would fire again
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(watch.isActive());
}

TEST(MainLoopReal, FdWatchSeesHangUpInVirtualModeToo) {
    MainLoop loop(MainLoop::Mode::virtualClock);
    Pipe pipe;
    std::uint32_t seen = 0;
    FdWatch watch;
    // Readiness is level-triggered: a handler must stop watching a hung-up descriptor.
    watch = loop.watchFd(pipe.fds[0], kFdReadable, [&](std::uint32_t events) {
        seen |= events;
        if (events & kFdHangUp) watch.cancel();
    });
    ::close(pipe.fds[1]);
    pipe.fds[1] = -1;
    loop.runUntilIdle();
    EXPECT_TRUE(seen & kFdHangUp);
}

TEST(MainLoopReal, WatchOnAnUnpollableDescriptorIsInactive) {
    MainLoop loop(MainLoop::Mode::real);
    std::FILE* file = std::tmpfile();  // regular file: epoll refuses it
    ASSERT_NE(file, nullptr);
    FdWatch watch = loop.watchFd(::fileno(file), kFdReadable, [](std::uint32_t) {});
    // A refused descriptor yields an inactive watch rather than an error.
    EXPECT_FALSE(watch.isActive());
    std::fclose(file);
}

TEST(LoopHandle, PostsWhileTheLoopExistsAndDropsAfterwards) {
    LoopHandle handle;
    EXPECT_FALSE(handle.post([] {})) << "a default handle has no loop";
    int ran = 0;
    auto dropped = std::make_shared<int>(0);
    {
        MainLoop loop(MainLoop::Mode::virtualClock);
        handle = loop.handle();
        EXPECT_TRUE(handle.post([&ran] { ++ran; }));
        loop.runUntilIdle();
        EXPECT_EQ(ran, 1);
    }
    std::weak_ptr<int> watch = dropped;
    // post() returns false once the loop is gone. The expired weak_ptr shows the dropped callable,
    // with its captured shared_ptr, was destroyed rather than kept.
    EXPECT_FALSE(handle.post([&ran, dropped = std::move(dropped)] { ++ran; }));
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(watch.expired()) << "the dropped work was not released";
}

TEST(LoopHandle, CurrentNamesTheLoopWhoseRunFunctionIsActive) {
    MainLoop a(MainLoop::Mode::virtualClock);
    MainLoop b(MainLoop::Mode::virtualClock);
    // current() is null whenever no run function is active on this thread.
    EXPECT_EQ(MainLoop::current(), nullptr);
    std::vector<MainLoop*> seen;
    a.post([&] {
        seen.push_back(MainLoop::current());
        b.post([&] { seen.push_back(MainLoop::current()); });
        b.runUntilIdle();
        seen.push_back(MainLoop::current());
    });
    a.runUntilIdle();
    // A nested run of b reports b, and current() goes back to a when that run returns.
    EXPECT_EQ(seen, (std::vector<MainLoop*>{&a, &b, &a}));
    EXPECT_EQ(MainLoop::current(), nullptr);
}

// A descriptor that is always ready (a flood of messages, say) must not keep
// run() from seeing stop(), nor runUntil() from seeing its deadline or done().
TEST(MainLoopReal, WorkThatNeverRunsOutDoesNotHideStopOrDeadline) {
    MainLoop loop{MainLoop::Mode::real};
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);  // never read: readable for ever
    int handled = 0;
    FdWatch watch = loop.watchFd(fds[0], kFdReadable, [&](std::uint32_t) { ++handled; });

    auto start = std::chrono::steady_clock::now();
    // With no done() ever true, the 200 ms deadline must still end runUntil, with false, even
    // though the watch is always ready; 2 s leaves room for slow machines.
    EXPECT_FALSE(loop.runUntil([] { return false; }, 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    start = std::chrono::steady_clock::now();
    // done() is checked between handler calls, so runUntil returns true soon after 1000 calls
    // rather than at the 10 s deadline.
    EXPECT_TRUE(loop.runUntil([&] { return handled > 1000; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // A timer must still get its turn and its stop() must end run(), even though the watch is
    // always ready.
    loop.postAfter(100ms, [&] { loop.stop(); });
    start = std::chrono::steady_clock::now();
    loop.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace halvo
