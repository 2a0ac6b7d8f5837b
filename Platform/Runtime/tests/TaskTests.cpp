/*
 * Tests of Task coroutines, sleep and the completion adapter, mostly on a virtual-clock MainLoop
 * that each test steps by hand with runUntilIdle, advance and runUntil. Spawning posts the first
 * resume to the loop, and awaited child tasks then continue the parent directly. Sleeps go through
 * the loop's timer queue, and completions resume their task by posting to a loop. Other cases
 * cover loop shutdown, frames freed with their loop, and completions that arrive from other
 * threads or after the task or its resuming loop is gone.
 */
#include "Platform/Runtime/Completion.h"
#include "Platform/Runtime/Sleep.h"
#include "Platform/Runtime/Task.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace halvo {
namespace {

using namespace std::chrono_literals;

class TaskTest : public ::testing::Test {
protected:
    MainLoop loop{MainLoop::Mode::virtualClock};
    // Installs loop for the fixture's lifetime; the spawnWithResult and sleep calls without a loop
    // argument rely on reaching this loop.
    ScopedMainLoop installed{loop};
};

Task<int> constant(int value, std::vector<std::string>* log) {
    log->push_back("child " + std::to_string(value));
    co_return value;
}

Task<int> sumOfChildren(std::vector<std::string>* log) {
    log->push_back("parent start");
    int a = co_await constant(1, log);
    int b = co_await constant(2, log);
    log->push_back("parent end");
    co_return a + b;
}

TEST_F(TaskTest, TaskIsLazyAndSpawnPostsTheFirstResume) {
    std::vector<std::string> log;
    {
        Task<int> unused = sumOfChildren(&log);  // created, never started, destroyed
    }
    EXPECT_TRUE(log.empty());

    auto result = spawnWithResult(sumOfChildren(&log));
    EXPECT_TRUE(log.empty()) << "spawn must not run the task inside the caller's step";
    // Exactly one post, the initial resume queued by spawnWithResult; nothing has run yet.
    EXPECT_EQ(loop.pendingPostCount(), 1u);
    // Child tasks continue the parent directly: one loop callback runs everything.
    EXPECT_EQ(loop.runUntilIdle(), 1u);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, 3);
    EXPECT_EQ(log, (std::vector<std::string>{"parent start", "child 1", "child 2", "parent end"}));
}

Task<void> thrower() {
    // The throw happens when the task is first resumed, inside the coroutine body, so it reaches
    // the parent at its co_await rather than at the call to thrower().
    throw std::runtime_error("boom");
    co_return;
}

Task<std::string> catcher() {
    try {
        co_await thrower();
    } catch (const std::runtime_error& e) {
        co_return std::string("caught ") + e.what();
    }
    co_return "nothing";
}

TEST_F(TaskTest, ExceptionOfAChildReachesTheAwaitingParent) {
    auto result = spawnWithResult(catcher());
    loop.runUntilIdle();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, "caught boom");
}

Task<std::vector<MainLoop::Duration>> sleeper(MainLoop* loop, std::vector<MainLoop::Duration> delays) {
    std::vector<MainLoop::Duration> wokeAt;
    for (auto d : delays) {
        Result<void> slept = co_await sleep(d);
        // A failed sleep ends the loop early, so the returned times cover only the sleeps that
        // succeeded.
        if (!slept) break;
        wokeAt.push_back(loop->now());
    }
    co_return wokeAt;
}

TEST_F(TaskTest, SleepGoesThroughTheTimerQueueEvenForZero) {
    const auto start = loop.now();
    auto result = spawnWithResult(sleeper(&loop, {0ms, 100ms, 40s}));
    // Trace: the 0 ms sleep fires during this runUntilIdle and records start; the 100 ms sleep is
    // then armed, advancing 100 ms fires it and arms the 40 s sleep, which needs 39,999 ms plus 1
    // ms more to fire.
    loop.runUntilIdle();
    EXPECT_EQ(loop.pendingTimerCount(), 1u);  // the 100 ms sleep (0 ms already fired)
    loop.advance(100ms);
    EXPECT_FALSE(result->has_value());
    loop.advance(39'999ms);
    EXPECT_FALSE(result->has_value()) << "woke before 40 s";
    loop.advance(1ms);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, (std::vector<MainLoop::Duration>{start, start + 100ms, start + 100ms + 40s}));
    EXPECT_EQ(loop.pendingTimerCount(), 0u);
}

Task<std::string> sleepOutcome(MainLoop::Duration d) {
    Result<void> slept = co_await sleep(d);
    if (slept) co_return "slept";
    // Formats a failed sleep as domain/code so the test can compare it with the runtime's shutdown
    // constants.
    co_return slept.error().domain + "/" + std::to_string(slept.error().code);
}

TEST_F(TaskTest, SleepFailsWhenTheLoopShutsDownAndAtOnceAfterwards) {
    auto during = spawnWithResult(sleepOutcome(10s));
    loop.runUntilIdle();
    // Shutdown fails the sleep already waiting on its 10 s timer; the following runUntilIdle runs
    // the resumed task to its end.
    loop.shutdown();
    loop.runUntilIdle();
    ASSERT_TRUE(during->has_value());
    const std::string expected = std::string(kRuntimeErrorDomain) + "/" + std::to_string(kRuntimeLoopShutDown);
    EXPECT_EQ(**during, expected);

    // Even a 0 ms sleep fails at once on a loop that has shut down.
    auto after = spawnWithResult(sleepOutcome(0ms));
    loop.runUntilIdle();
    ASSERT_TRUE(after->has_value());
    EXPECT_EQ(**after, expected);
}

TEST_F(TaskTest, LoopDestructionFreesSuspendedSpawnedTasks) {
    // A task that waits on a completion nobody delivers: ASan's leak check
    // fails this test if the loop does not destroy the frame.
    auto owned = std::make_shared<int>(7);
    // The weak_ptr observes an int kept alive only by the coroutine frame's copy of keep, so its
    // expiry shows the frame was destroyed.
    std::weak_ptr<int> watch = owned;
    {
        MainLoop local(MainLoop::Mode::virtualClock);
        auto never = [](std::shared_ptr<int> keep, MainLoop* l) -> Task<void> {
            // The starter drops its Completion, so this await never resumes and the frame stays
            // suspended until the loop goes away.
            co_await awaitCompletion<void>(*l, [](Completion<void>) {});
            (void)keep;
        };
        spawn(local, never(std::move(owned), &local));
        local.runUntilIdle();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

TEST_F(TaskTest, SpawnFromAnotherThreadRunsOnTheLoopThread) {
    std::thread::id ranOn;
    auto body = [](std::thread::id* ranOn) -> Task<int> {
        *ranOn = std::this_thread::get_id();
        co_return 1;
    };
    std::shared_ptr<std::optional<int>> result;
    // spawnWithResult is called on a second thread with an explicit loop; the body must still run
    // on the thread that drives the loop.
    std::thread spawner([&] { result = spawnWithResult(loop, body(&ranOn)); });
    spawner.join();
    EXPECT_TRUE(loop.runUntil([&] { return result->has_value(); }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(TaskRealLoop, SleepingTaskOnARealLoopStopsIt) {
    MainLoop loop(MainLoop::Mode::real);
    auto body = [](MainLoop* l) -> Task<void> {
        const auto before = l->now();
        Result<void> slept = co_await sleep(*l, std::chrono::milliseconds(2));
        EXPECT_TRUE(slept.ok());
        EXPECT_GE(l->now() - before, std::chrono::milliseconds(2));
        l->stop();
    };
    spawn(loop, body(&loop));
    // A real-time loop: run() blocks until the task calls stop() after its 2 ms sleep.
    loop.run();
    EXPECT_EQ(loop.pendingTimerCount(), 0u);
}

// Completion adapter ------------------------------------------------------------

Task<int> awaitValue(std::function<void(Completion<int>)> starter) {
    // Adapts a callback-style starter into an awaitable; the starter receives the Completion that
    // supplies the value.
    int v = co_await awaitCompletion<int>(std::move(starter));
    co_return v;
}

TEST_F(TaskTest, CompletionInsideTheStarterContinuesWithoutSuspending) {
    // The starter completes synchronously, so the await continues without suspending and the whole
    // task finishes in the single spawn callback.
    auto result = spawnWithResult(awaitValue([](Completion<int> done) {
        EXPECT_TRUE(done(5));
        EXPECT_FALSE(done(6));  // second completion ignored
    }));
    EXPECT_EQ(loop.runUntilIdle(), 1u);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, 5);
}

TEST_F(TaskTest, LaterCompletionIsPostedAndASecondOneIgnored) {
    std::optional<Completion<int>> pending;
    auto result = spawnWithResult(awaitValue([&](Completion<int> done) { pending.emplace(done); }));
    loop.runUntilIdle();
    ASSERT_TRUE(pending.has_value());
    // A completion outside the task's step returns true but only posts the resume, so the result
    // stays empty until the loop runs again.
    EXPECT_TRUE((*pending)(11));
    EXPECT_FALSE(result->has_value()) << "resumed inside the completer's step";
    EXPECT_FALSE((*pending)(12));
    loop.runUntilIdle();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, 11);
}

TEST_F(TaskTest, CompletionFromAnotherThreadResumesOnTheLoopThread) {
    std::thread worker;
    std::thread::id resumedOn;
    auto body = [](std::thread* worker, std::thread::id* resumedOn) -> Task<int> {
        // The worker thread delivers the value; the resume still runs on the loop thread that
        // calls runUntil.
        int v = co_await awaitCompletion<int>([worker](Completion<int> done) {
            *worker = std::thread([done] { done(99); });
        });
        *resumedOn = std::this_thread::get_id();
        co_return v;
    };
    auto result = spawnWithResult(body(&worker, &resumedOn));
    EXPECT_TRUE(loop.runUntil([&] { return result->has_value(); }));
    worker.join();
    EXPECT_EQ(**result, 99);
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST(CompletionAdapter, CompletionAfterTheWaitingTaskWasDestroyedDoesNothing) {
    std::optional<Completion<int>> pending;
    {
        MainLoop local(MainLoop::Mode::virtualClock);
        // ADD_FAILURE fires if the Completion, called after local is gone, resumes this destroyed
        // frame.
        auto body = [](MainLoop* l, std::optional<Completion<int>>* slot) -> Task<void> {
            co_await awaitCompletion<int>(*l, [slot](Completion<int> done) { slot->emplace(done); });
            ADD_FAILURE() << "resumed after its frame was destroyed";
        };
        spawn(local, body(&local, &pending));
        local.runUntilIdle();
        ASSERT_TRUE(pending.has_value());
    }  // the loop destroys the suspended frame
    // Must neither resume the dead frame nor post to the dead loop.
    EXPECT_TRUE((*pending)(1));
}

TEST(CompletionAdapter, CompletionAfterTheResumingLoopWasDestroyedIsDropped) {
    // The task lives on `home`; its completion resumes it through `resuming`,
    // which goes away while the task waits (so nothing marks it abandoned).
    MainLoop home(MainLoop::Mode::virtualClock);
    auto resuming = std::make_unique<MainLoop>(MainLoop::Mode::virtualClock);
    std::optional<Completion<int>> pending;
    auto body = [](MainLoop* l, std::optional<Completion<int>>* slot) -> Task<int> {
        // Awaits through *l, the resuming loop, while spawnWithResult runs the task on home.
        co_return co_await awaitCompletion<int>(*l, [slot](Completion<int> done) { slot->emplace(done); });
    };
    auto result = spawnWithResult(home, body(resuming.get(), &pending));
    home.runUntilIdle();
    ASSERT_TRUE(pending.has_value());
    resuming.reset();
    // Delivered, but the resume has no loop to go to: dropped, not posted to freed memory.
    EXPECT_TRUE((*pending)(5));
    home.runUntilIdle();
    EXPECT_FALSE(result->has_value());
}  // `home` frees the task that can no longer be resumed

}  // namespace
}  // namespace halvo
