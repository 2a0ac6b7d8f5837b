/*
 * Runs a single-threaded event loop on epoll: an eventfd wakes the blocking wait, and every other
 * descriptor maps to its handler through a 64-bit id. Other threads touch only the mutex-guarded
 * post queue and timer map. In each pass the loop thread runs all posts, then each due timer
 * followed by another drain, then one non-blocking poll of the descriptors. A timer's TimerState
 * is shared by the map, its WorkItem and any posted discard job, and compare-exchanges on its
 * state decide whether firing, cancelling or discarding wins. Shutdown empties the timer map and
 * posts the discard handlers; the destructor then drains posts, destroys leftover coroutine roots
 * and detaches handles before closing its descriptors.
 */
#include "Platform/Runtime/MainLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace halvo {

namespace detail {

// Lifecycle of one postAfter timer: it leaves kPending at most once, by firing, cancelling or
// discarding, and kDiscarding can still turn into kCancelled until the posted discard job claims
// it as kDiscarded.
struct TimerState {
    enum : int { kPending, kFired, kCancelled, kDiscarding, kDiscarded };
    std::atomic<int> state{kPending};
    // Touched only by the loop thread (and by construction).
    std::function<void()> work;
    std::function<void()> onDiscard;

    // Called by whichever path settles the timer, so the captures of both callbacks are freed
    // then, not when the last WorkItem copy is dropped.
    void releaseCallbacks() {
        work = nullptr;
        onDiscard = nullptr;
    }
};

// The descriptor is kept because EPOLL_CTL_MOD and EPOLL_CTL_DEL address a watch by descriptor,
// not by id.
struct WatchRecord {
    int fd = -1;
    std::function<void(std::uint32_t)> handler;
};

// Shared by a loop and its handles; `loop` turns null (under `mutex`) when the
// loop stops taking work, so a post through a handle either completes while
// the loop exists or does not happen.
struct LoopAnchor {
    std::mutex mutex;
    MainLoop* loop = nullptr;  // GUARDED_BY(mutex)
};

}  // namespace detail

namespace {

// Null makes main() fall back to the lazily created real loop.
std::atomic<MainLoop*> gInstalledMain{nullptr};

// The loop whose run function the calling thread is inside.
thread_local MainLoop* tCurrentLoop = nullptr;

// Marks `loop` as the thread's current loop for one run call; nests.
class CurrentLoopScope {
public:
    // Saves the previous current loop, so a run call made from inside another loop's callback
    // restores it on return.
    explicit CurrentLoopScope(MainLoop* loop) : previous_(std::exchange(tCurrentLoop, loop)) {}
    ~CurrentLoopScope() { tCurrentLoop = previous_; }
    CurrentLoopScope(const CurrentLoopScope&) = delete;
    CurrentLoopScope& operator=(const CurrentLoopScope&) = delete;

private:
    MainLoop* previous_;
};

constexpr std::int64_t kVirtualOrigin = std::int64_t{3600} * 1'000'000'000;  // one hour of uptime

[[noreturn]] void fatal(const char* what) {
    std::perror(what);
    std::abort();
}

// Only readable and writable are requested; epoll reports error and hang-up without being asked,
// and fromEpoll still maps them.
std::uint32_t toEpoll(std::uint32_t events) {
    std::uint32_t e = 0;
    if (events & kFdReadable) e |= EPOLLIN;
    if (events & kFdWritable) e |= EPOLLOUT;
    return e;
}

std::uint32_t fromEpoll(std::uint32_t e) {
    std::uint32_t events = 0;
    if (e & (EPOLLIN | EPOLLPRI)) events |= kFdReadable;
    if (e & EPOLLOUT) events |= kFdWritable;
    if (e & EPOLLERR) events |= kFdError;
    if (e & (EPOLLHUP | EPOLLRDHUP)) events |= kFdHangUp;
    return events;
}

}  // namespace

// ---- WorkItem --------------------------------------------------------------

bool WorkItem::cancel() {
    if (!state_) return false;
    int expected = detail::TimerState::kPending;
    // Cancelling a discarding timer also wins: the posted discard job then finds kCancelled and
    // only frees the callbacks, so onDiscard does not run.
    if (state_->state.compare_exchange_strong(expected, detail::TimerState::kCancelled)) return true;
    expected = detail::TimerState::kDiscarding;
    return state_->state.compare_exchange_strong(expected, detail::TimerState::kCancelled);
}

bool WorkItem::isPending() const {
    return state_ && state_->state.load() == detail::TimerState::kPending;
}

bool WorkItem::isCancelled() const {
    return state_ && state_->state.load() == detail::TimerState::kCancelled;
}

// ---- FdWatch ---------------------------------------------------------------

FdWatch::FdWatch(FdWatch&& other) noexcept : loop_(other.loop_), id_(other.id_) {
    // Nulling the source leaves one owner to remove the watch; id_ needs no reset because cancel
    // checks only loop_.
    other.loop_ = nullptr;
}

FdWatch& FdWatch::operator=(FdWatch&& other) noexcept {
    if (this != &other) {
        // The watch this object held is removed before it takes over the other's.
        cancel();
        loop_ = other.loop_;
        id_ = other.id_;
        other.loop_ = nullptr;
    }
    return *this;
}

FdWatch::~FdWatch() { cancel(); }

void FdWatch::cancel() {
    if (loop_) {
        loop_->removeWatch(id_);
        loop_ = nullptr;
    }
}

void FdWatch::setEvents(std::uint32_t events) {
    if (loop_) loop_->modifyWatch(id_, events);
}

// ---- LoopHandle ------------------------------------------------------------

bool LoopHandle::post(std::function<void()> work) const {
    if (anchor_) {
        // Held across the post, so the destructor, which nulls anchor_->loop under this mutex,
        // cannot finish while a post is reaching the loop.
        std::lock_guard lock(anchor_->mutex);
        if (anchor_->loop) {
            anchor_->loop->post(std::move(work));
            return true;
        }
    }
    return false;  // `work` is destroyed here, outside the lock
}

// ---- MainLoop --------------------------------------------------------------

MainLoop::MainLoop(Mode mode)
    : mode_(mode), anchor_(std::make_shared<detail::LoopAnchor>()), virtualNow_(kVirtualOrigin) {
    anchor_->loop = this;
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) fatal("epoll_create1");
    eventFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventFd_ < 0) fatal("eventfd");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // id 0 is the wake-up descriptor
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, eventFd_, &ev) != 0) fatal("epoll_ctl");
    // The constructing thread is the loop thread until a run function claims another.
    claimThread();
}

MainLoop::~MainLoop() {
    if (gInstalledMain.load() == this) gInstalledMain.store(nullptr);
    // Makes the destructor's drain count as running on the loop thread.
    claimThread();
    CurrentLoopScope current(this);
    // Timers with discard handlers get those handlers posted here, so the drain below runs them.
    shutdown();
    // Let work that is already posted (including failed sleeps) finish, so
    // coroutines get the chance to end by themselves.
    while (drainPosts() > 0) {
    }
    // Whatever is still suspended can never be resumed now.
    std::unordered_set<void*> roots;
    {
        std::lock_guard lock(rootsMutex_);
        // Swapped out under the lock and destroyed outside it, so a frame whose destruction calls
        // releaseCoroutine does not block on a mutex its own thread holds.
        roots.swap(roots_);
    }
    for (void* address : roots) std::coroutine_handle<>::from_address(address).destroy();
    {
        // From here on, work posted through handles is dropped.
        std::lock_guard lock(anchor_->mutex);
        anchor_->loop = nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        // Anything posted while coroutines were destroyed is dropped unrun here.
        posts_.clear();
        timers_.clear();
    }
    watches_.clear();
    ::close(eventFd_);
    ::close(epollFd_);
}

MainLoop& MainLoop::main() {
    if (MainLoop* installed = gInstalledMain.load()) return *installed;
    // The constructor claims whichever thread first calls main() as the loop thread.
    static MainLoop* const fallback = new MainLoop(Mode::real);  // lives for the process
    return *fallback;
}

MainLoop* MainLoop::setMainForTesting(MainLoop* loop) { return gInstalledMain.exchange(loop); }

MainLoop* MainLoop::current() { return tCurrentLoop; }

// Each run function calls this, so the loop thread is whichever thread ran one most recently.
void MainLoop::claimThread() { loopThread_.store(std::this_thread::get_id()); }

bool MainLoop::isLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

std::int64_t MainLoop::nowNanos() const {
    if (mode_ == Mode::virtualClock) return virtualNow_.load();
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: tv_sec 5 and tv_nsec 250'000'000 give 5'250'000'000 ns.
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

MainLoop::Duration MainLoop::now() const { return Duration(nowNanos()); }

double MainLoop::uptimeSeconds() const { return static_cast<double>(nowNanos()) / 1e9; }

// The eventfd only has to hold a nonzero count for epoll to report it readable; pollFds reads it
// back to zero.
void MainLoop::wake() {
    std::uint64_t one = 1;
    // EAGAIN only when the counter is saturated, which still means "awake".
    [[maybe_unused]] auto n = ::write(eventFd_, &one, sizeof one);
}

void MainLoop::post(std::function<void()> work) {
    bool wasEmpty;
    {
        std::lock_guard lock(mutex_);
        // Only a post into an empty queue wakes the loop; a non-empty queue already got a wake-up
        // from the post that made it non-empty.
        wasEmpty = posts_.empty();
        posts_.push_back(std::move(work));
    }
    if (wasEmpty) wake();
}

WorkItem MainLoop::postAfter(Duration delay, std::function<void()> work, std::function<void()> onDiscard) {
    auto state = std::make_shared<detail::TimerState>();
    state->work = std::move(work);
    state->onDiscard = std::move(onDiscard);
    // Negative delays become zero, and the due time saturates: with now 3'600'000'000'000 and d
    // INT64_MAX, d exceeds INT64_MAX - now, so due is INT64_MAX instead of wrapping negative.
    const std::int64_t d = delay.count() < 0 ? 0 : delay.count();
    bool discardNow = false;
    {
        std::lock_guard lock(mutex_);
        // Checked under the mutex that shutdown() sets the flag under, so a timer either enters
        // the map before discardAllTimers swaps it out or is discarded here.
        if (shutDown_.load()) {
            discardNow = true;
        } else {
            const std::int64_t now = nowNanos();
            const std::int64_t due = d > INT64_MAX - now ? INT64_MAX : now + d;
            timers_.emplace(TimerKey{due, sequence_++}, state);
        }
    }
    if (discardNow) {
        // Set before posting, so a cancel() in between turns it into kCancelled and the job below
        // runs nothing.
        state->state.store(detail::TimerState::kDiscarding);
        post([state] {
            int expected = detail::TimerState::kDiscarding;
            if (state->state.compare_exchange_strong(expected, detail::TimerState::kDiscarded)) {
                auto f = std::move(state->onDiscard);
                state->releaseCallbacks();
                if (f) f();
            } else {
                state->releaseCallbacks();
            }
        });
    } else {
        wake();  // the loop may have to wake earlier than it planned
    }
    return WorkItem(state);
}

std::size_t MainLoop::drainPosts(std::size_t limit) {
    // Posts queued by running work are taken in the same call. Example: limit 2 with three queued
    // posts runs two and leaves one.
    std::size_t ran = 0;
    while (ran < limit) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (posts_.empty()) break;
            // Moved out before the call: the work may post more work.
            work = std::move(posts_.front());
            posts_.pop_front();
        }
        // Empty functions are skipped but still counted.
        if (work) work();
        ++ran;
    }
    return ran;
}

bool MainLoop::fireOneTimer(std::int64_t limit) {
    for (;;) {
        std::shared_ptr<detail::TimerState> timer;
        {
            std::lock_guard lock(mutex_);
            if (shutDown_.load() || timers_.empty()) return false;
            auto first = timers_.begin();
            // The map is ordered by (due, sequence), so if the first entry is past limit, none is
            // due.
            if (first->first.due > limit) return false;
            // Virtual time moves to the timer's due time before it runs. Example: due 3'610 s
            // while now is 3'600 s sets now() to 3'610 s for the work.
            if (mode_ == Mode::virtualClock && first->first.due > virtualNow_.load())
                virtualNow_.store(first->first.due);
            // Removed and unlocked before the work runs, so the work may post or schedule timers
            // without deadlock.
            timer = std::move(first->second);
            timers_.erase(first);
        }
        int expected = detail::TimerState::kPending;
        // Winning this exchange from kPending is what makes a concurrent cancel() return false.
        if (timer->state.compare_exchange_strong(expected, detail::TimerState::kFired)) {
            auto work = std::move(timer->work);
            timer->releaseCallbacks();
            if (work) work();
            return true;
        }
        timer->releaseCallbacks();  // cancelled: drop it and look further
    }
}

std::int64_t MainLoop::nextTimerDue() {
    std::vector<std::shared_ptr<detail::TimerState>> dropped;  // released outside the lock
    std::lock_guard lock(mutex_);
    while (!timers_.empty()) {
        auto first = timers_.begin();
        // Cancelled entries at the head are pruned so they do not shorten the sleep; deeper ones
        // stay until they reach the head.
        if (first->second->state.load() == detail::TimerState::kPending) return first->first.due;
        dropped.push_back(std::move(first->second));
        timers_.erase(first);
    }
    return INT64_MAX;
}

std::size_t MainLoop::pendingTimerCount() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // The map may still hold cancelled entries, so only kPending ones are counted.
    for (const auto& [key, timer] : timers_)
        if (timer->state.load() == detail::TimerState::kPending) ++n;
    return n;
}

std::size_t MainLoop::pendingPostCount() const {
    std::lock_guard lock(mutex_);
    return posts_.size();
}

std::size_t MainLoop::pollFds(int timeoutMs) {
    // At most 64 events per call; with level-triggered readiness, leftover descriptors are
    // reported again by the next call.
    epoll_event events[64];
    int n;
    do {
        n = ::epoll_wait(epollFd_, events, 64, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0) fatal("epoll_wait");
    std::size_t ran = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        // Reading the eventfd resets its counter so the next wait can block; the wake-up is not
        // counted as work.
        if (id == 0) {
            std::uint64_t value;
            [[maybe_unused]] auto r = ::read(eventFd_, &value, sizeof value);
            continue;
        }
        auto it = watches_.find(id);
        if (it == watches_.end()) continue;  // removed by an earlier handler
        // Held here so the handler may remove its own watch while it runs.
        std::shared_ptr<detail::WatchRecord> record = it->second;
        record->handler(fromEpoll(events[i].events));
        ++ran;
    }
    return ran;
}

FdWatch MainLoop::watchFd(int fd, std::uint32_t events, std::function<void(std::uint32_t)> handler) {
    // Ids start at 1 and only grow, keeping 0 for the eventfd; an id is used up even when
    // registration fails.
    const std::uint64_t id = nextWatchId_++;
    epoll_event ev{};
    ev.events = toEpoll(events);
    ev.data.u64 = id;
    // On failure an inactive FdWatch is returned and the handler is dropped.
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) return FdWatch();
    auto record = std::make_shared<detail::WatchRecord>();
    record->fd = fd;
    record->handler = std::move(handler);
    watches_.emplace(id, std::move(record));
    return FdWatch(this, id);
}

void MainLoop::removeWatch(std::uint64_t id) {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second->fd, nullptr);  // EBADF if already closed: fine
    // Drops only the map's reference; a handler running in pollFds keeps its record alive.
    watches_.erase(it);
}

void MainLoop::modifyWatch(std::uint64_t id, std::uint32_t events) {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    epoll_event ev{};
    ev.events = toEpoll(events);
    ev.data.u64 = id;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, it->second->fd, &ev);
}

std::size_t MainLoop::runUntilIdle(std::size_t limit) { return runReady(limit, false, std::nullopt, nullptr); }

std::size_t MainLoop::runReady(std::size_t limit, bool stoppable, std::optional<std::chrono::steady_clock::time_point> until,
                               const std::function<bool()>* done) {
    claimThread();
    CurrentLoopScope current(this);
    std::size_t total = 0;
    auto lastAsked = std::chrono::steady_clock::now();
    while (total < limit) {
        // Example with limit 3 and two queued posts: both run (ran 2), one due timer fires (ran
        // 3), and the poll is skipped.
        std::size_t ran = drainPosts(limit - total);
        while (total + ran < limit && fireOneTimer(nowNanos())) {
            ++ran;
            ran += drainPosts(limit - total - ran);
        }
        if (total + ran < limit) ran += pollFds(0);
        // The eventfd read inside pollFds does not count, so a bare wake-up still leaves ran at
        // zero and ends the loop.
        if (ran == 0) break;
        total += ran;
        // Work that arrives without pause (descriptors always ready) must
        // not keep a stop or a deadline from being seen.
        if (stoppable && stopRequested_.load()) break;
        if (!until && !done) continue;
        const auto now = std::chrono::steady_clock::now();
        if (until && now >= *until) break;
        // Asked only when work has gone on without pause for a while (it
        // may be costly); once it holds, the work already posted still runs,
        // as it would have before an idle loop was asked.
        if (done && now - lastAsked >= std::chrono::milliseconds(100)) {
            if ((*done)()) {
                total += drainPosts(limit - total);
                break;
            }
            lastAsked = std::chrono::steady_clock::now();
        }
    }
    return total;
}

void MainLoop::advance(Duration d) {
    if (mode_ != Mode::virtualClock) {
        std::fputs("MainLoop::advance is for virtual-clock loops only\n", stderr);
        std::abort();
    }
    claimThread();
    CurrentLoopScope current(this);
    // Work already due at the current virtual time runs before the clock moves.
    runUntilIdle();
    const std::int64_t start = virtualNow_.load();
    const std::int64_t step = d.count() < 0 ? 0 : d.count();
    // Example: start 3'600 s and d 40 s give target 3'640 s; a timer due at 3'610 s fires with
    // now() at 3'610 s, and the clock ends at 3'640 s.
    const std::int64_t target = step > INT64_MAX - start ? INT64_MAX : start + step;
    while (fireOneTimer(target)) runUntilIdle();
    if (virtualNow_.load() < target) virtualNow_.store(target);
    runUntilIdle();
}

void MainLoop::run() {
    claimThread();
    CurrentLoopScope current(this);
    // A stop asked for before this run began (another thread that got there
    // first) ends it at once; the flag is cleared when a run returns.
    while (!stopRequested_.load()) {
        runReady(SIZE_MAX, true, std::nullopt, nullptr);
        if (stopRequested_.load()) break;
        // After shutdown timers do not fire, so none is waited for.
        const std::int64_t next = shutDown_.load() ? INT64_MAX : nextTimerDue();
        if (mode_ == Mode::virtualClock) {
            if (next != INT64_MAX) {
                // With no ready work, virtual time jumps straight to the next timer and the next
                // pass fires it.
                if (next > virtualNow_.load()) virtualNow_.store(next);
                continue;
            }
            // With no timer left, only a post or a descriptor can produce work, so the wait blocks
            // on them.
            pollFds(-1);
            continue;
        }
        int timeoutMs = -1;
        if (next != INT64_MAX) {
            const std::int64_t wait = next - nowNanos();
            // Rounded up so the wait does not end before the timer is due. Example: 1'500'000 ns
            // left gives (1'500'000 + 999'999) / 1'000'000 = 2 ms; a past due time gives 0.
            timeoutMs = wait <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>((wait + 999'999) / 1'000'000, INT_MAX));
        }
        {
            std::lock_guard lock(mutex_);
            // The non-blocking poll in runReady may have read away the wake-up of a post made
            // after its last drain, so the queue is checked to keep epoll_wait from blocking on
            // it.
            if (!posts_.empty()) timeoutMs = 0;
        }
        pollFds(timeoutMs);
    }
    // Cleared so the next run() does not end at once because of this stop.
    stopRequested_.store(false);
}

bool MainLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realLimit) {
    claimThread();
    CurrentLoopScope current(this);
    const auto limit = std::chrono::steady_clock::now() + realLimit;
    // Unlike run(), a stop asked for before this call is dropped.
    stopRequested_.store(false);
    for (;;) {
        runReady(SIZE_MAX, true, limit, &done);
        // Asked after every pass, apart from the 100 ms throttled checks inside runReady.
        if (done()) return true;
        if (stopRequested_.load()) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        int timeoutMs = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
        if (mode_ == Mode::real && !shutDown_.load()) {
            const std::int64_t next = nextTimerDue();
            if (next != INT64_MAX) {
                const std::int64_t wait = (next - nowNanos() + 999'999) / 1'000'000;
                // The wait is the earlier of the remaining limit and the next timer, rounded up to
                // whole ms; in virtual mode timers do not shorten it, since the clock does not
                // move here.
                timeoutMs = static_cast<int>(std::clamp<std::int64_t>(wait, 0, timeoutMs));
            }
        }
        pollFds(timeoutMs);
    }
    stopRequested_.store(false);
    return done();
}

void MainLoop::stop() {
    // Set before the wake, so a loop woken by it sees the flag.
    stopRequested_.store(true);
    wake();
}

void MainLoop::discardAllTimers() {
    std::map<TimerKey, std::shared_ptr<detail::TimerState>> timers;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock so the steps below run without it, and the loop keeps an
        // empty map.
        timers.swap(timers_);
    }
    for (auto& entry : timers) {
        // No structured binding: clang 14 cannot capture one in the lambda below.
        const auto& timer = entry.second;
        int expected = detail::TimerState::kPending;
        // Entries already cancelled only have their callbacks freed.
        if (!timer->state.compare_exchange_strong(expected, detail::TimerState::kDiscarding)) {
            timer->releaseCallbacks();
            continue;
        }
        // With no handler there is nothing to post, so the timer settles as kDiscarded at once.
        if (!timer->onDiscard) {
            timer->state.store(detail::TimerState::kDiscarded);
            timer->releaseCallbacks();
            continue;
        }
        // Posted, not called: shutdown() must not run callbacks in its caller's step.
        post([timer] {
            int expectedDiscarding = detail::TimerState::kDiscarding;
            // A cancel() between posting and running leaves kCancelled and makes this exchange
            // fail.
            if (timer->state.compare_exchange_strong(expectedDiscarding, detail::TimerState::kDiscarded)) {
                auto f = std::move(timer->onDiscard);
                timer->releaseCallbacks();
                if (f) f();
            } else {
                timer->releaseCallbacks();
            }
        });
    }
}

void MainLoop::shutdown() {
    {
        std::lock_guard lock(mutex_);
        // A second call returns here, so discard handlers are posted once per timer.
        if (shutDown_.load()) return;
        shutDown_.store(true);
    }
    discardAllTimers();
    wake();
}

void MainLoop::adoptCoroutine(std::coroutine_handle<> root) {
    std::lock_guard lock(rootsMutex_);
    // Keyed by frame address, so adopting a root twice stores it once and one release removes it.
    roots_.insert(root.address());
}

void MainLoop::releaseCoroutine(std::coroutine_handle<> root) {
    std::lock_guard lock(rootsMutex_);
    roots_.erase(root.address());
}

}  // namespace halvo
