#pragma once

// BackgroundQueue: a bounded pool of worker threads at utility priority, for
// blocking work (probes, samplers) that must stay off the main loop.
//
//   // Fire and forget (runs on a worker):
//   BackgroundQueue::utility().async([] { blockingThing(); });
//   // Work on a worker, completion on the main loop:
//   BackgroundQueue::utility().async<int>([] { return measure(); },
//                                         [](int ms) { show(ms); });
//   // Inside a Task: resumes on the loop with the worker's value.
//   int ms = co_await BackgroundQueue::utility().run<int>([] { return measure(); });
//
// Jobs start in FIFO order; up to `maxWorkers` run at once, so completions
// may arrive in any order. Completions are posted to the loop that was
// MainLoop::main() when the job was submitted (or the loop passed in). The
// destructor lets queued jobs finish and joins the workers; utility() lives
// for the whole process.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Runtime/Completion.h"
#include "Platform/Runtime/MainLoop.h"

namespace halvo {

class BackgroundQueue {
public:
    // `niceness` is applied to each worker thread (10 = utility priority).
    explicit BackgroundQueue(std::size_t maxWorkers, int niceness = 10);
    ~BackgroundQueue();
    BackgroundQueue(const BackgroundQueue&) = delete;
    BackgroundQueue& operator=(const BackgroundQueue&) = delete;

    // The process-wide utility queue (up to 4 workers).
    static BackgroundQueue& utility();

    // Thread-safe. Runs `job` on a worker.
    void async(std::function<void()> job);

    // Runs `job` on a worker and posts `completion(value)` to `loop`; when the
    // loop is destroyed before the job ends, the completion is dropped.
    template <typename R>
    void async(std::function<R()> job, std::function<void(R)> completion, MainLoop& loop = MainLoop::main()) {
        async([job = std::move(job), completion = std::move(completion), target = loop.handle()]() mutable {
            R value = job();
            target.post([completion = std::move(completion), value = std::move(value)]() mutable {
                completion(std::move(value));
            });
        });
    }

    // Awaitable form: co_await queue.run<R>(job) resumes on `loop` with the value.
    template <typename R, typename Job>
    [[nodiscard]] auto run(Job job, MainLoop& loop = MainLoop::main()) {
        return awaitCompletion<R>(loop, [this, job = std::move(job)](Completion<R> done) mutable {
            async([job = std::move(job), done = std::move(done)]() mutable {
                if constexpr (std::is_void_v<R>) {
                    job();
                    done();
                } else {
                    done(job());
                }
            });
        });
    }

    [[nodiscard]] std::size_t maxWorkers() const { return maxWorkers_; }

private:
    void workerMain();

    const std::size_t maxWorkers_;
    const int niceness_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace halvo
