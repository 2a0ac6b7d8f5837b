/*
 * Checks that BackgroundQueue runs jobs on worker threads, caps how many run at once, hands
 * completions to the given MainLoop's thread, and drops a completion whose loop is already gone.
 * Each loop runs in virtual-clock mode and is driven by runUntil on the test thread, so the test
 * thread acts as the loop thread.
 */
#include "Platform/Runtime/BackgroundQueue.h"
#include "Platform/Runtime/Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace halvo {
namespace {

TEST(BackgroundQueue, CompletionsArriveOnTheLoopThread) {
    MainLoop loop(MainLoop::Mode::virtualClock);
    BackgroundQueue queue(2);
    std::thread::id workerThread, completionThread;
    int value = 0;
    queue.async<int>(
        [&] {
            workerThread = std::this_thread::get_id();
            return 42;
        },
        [&](int v) {
            completionThread = std::this_thread::get_id();
            value = v;
        },
        loop);
    // The completion is only delivered while the loop runs, so value stays 0 until runUntil drives
    // the loop on this thread; a false return means the predicate never held.
    ASSERT_TRUE(loop.runUntil([&] { return value != 0; }));
    EXPECT_EQ(value, 42);
    EXPECT_NE(workerThread, std::this_thread::get_id());
    EXPECT_EQ(completionThread, std::this_thread::get_id());
}

TEST(BackgroundQueue, NeverRunsMoreThanItsBoundAtOnceAndFinishesAllJobs) {
    std::atomic<int> running{0}, peak{0}, done{0};
    {
        BackgroundQueue queue(3);
        for (int i = 0; i < 24; ++i)
            queue.async([&] {
                // The three lines keep the highest count of jobs running at once: on failure
                // compare_exchange_weak reloads seen, so the loop ends once peak is at least now.
                int now = ++running;
                int seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                // Yielding while counted as running widens the overlap between jobs, so peak can
                // actually reach the bound of 3.
                std::this_thread::yield();
                --running;
                ++done;
            });
    }  // destructor lets queued jobs finish
    // Read after the scope, so the queue's destructor has already let all 24 jobs finish.
    EXPECT_EQ(done.load(), 24);
    EXPECT_LE(peak.load(), 3);
    EXPECT_GE(peak.load(), 1);
}

Task<int> viaQueue(BackgroundQueue* queue, MainLoop* loop, std::thread::id* resumedOn) {
    // The worker returns 7 and the task resumes on the loop thread, so the spawned task yields 7 *
    // 6 = 42.
    int v = co_await queue->run<int>([] { return 7; }, *loop);
    *resumedOn = std::this_thread::get_id();
    co_return v * 6;
}

TEST(BackgroundQueue, AwaitableRunResumesTheTaskOnTheLoop) {
    MainLoop loop(MainLoop::Mode::virtualClock);
    BackgroundQueue queue(1);
    std::thread::id resumedOn;
    auto result = spawnWithResult(loop, viaQueue(&queue, &loop, &resumedOn));
    ASSERT_TRUE(loop.runUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, 42);
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST(BackgroundQueue, UtilityQueueIsSharedAndBounded) {
    // utility() gives the same instance on every call, and that instance has 4 workers.
    EXPECT_EQ(&BackgroundQueue::utility(), &BackgroundQueue::utility());
    EXPECT_EQ(BackgroundQueue::utility().maxWorkers(), 4u);
}

TEST(BackgroundQueue, ACompletionForALoopDestroyedMeanwhileIsDropped) {
    std::promise<void> loopGone;
    std::shared_future<void> gone = loopGone.get_future().share();
    std::atomic<bool> completed{false};
    {
        BackgroundQueue queue(1);
        auto loop = std::make_unique<MainLoop>(MainLoop::Mode::virtualClock);
        queue.async<int>(
            [gone] {
                // The job blocks until the loop is destroyed, so its completion is posted only
                // after loop.reset().
                gone.wait();
                return 1;
            },
            [&completed](int) { completed = true; }, *loop);
        // The loop is destroyed first and only then is the worker released; reversing these two
        // would let the completion reach a live loop.
        loop.reset();
        loopGone.set_value();
    }  // joins the worker, whose post finds no loop
    EXPECT_FALSE(completed.load());
}

}  // namespace
}  // namespace halvo
