#include "Platform/Runtime/BackgroundQueue.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace halvo {

BackgroundQueue::BackgroundQueue(std::size_t maxWorkers, int niceness)
    : maxWorkers_(std::max<std::size_t>(1, maxWorkers)), niceness_(niceness) {}

BackgroundQueue::~BackgroundQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

BackgroundQueue& BackgroundQueue::utility() {
    // Never destroyed: workers may still be parked when the process exits.
    static BackgroundQueue* const queue = new BackgroundQueue(4, 10);
    return *queue;
}

void BackgroundQueue::async(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        // Grow the pool only when no worker is free to take the job.
        if (jobs_.size() > idle_ && workers_.size() < maxWorkers_) workers_.emplace_back([this] { workerMain(); });
    }
    wake_.notify_one();
}

void BackgroundQueue::workerMain() {
    // On Linux a thread id names one thread for setpriority: lower only this worker.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), niceness_);
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopping, and nothing left to do
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // captured state released outside the lock
        lock.lock();
    }
}

}  // namespace halvo
