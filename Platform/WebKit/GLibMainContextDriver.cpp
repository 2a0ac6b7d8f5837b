#include "Platform/WebKit/GLibMainContextDriver.h"

#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>

namespace halvo {

namespace {

// The one driver per loop, held weakly so that it goes when its last user does.
std::map<MainLoop*, std::weak_ptr<GLibMainContextDriver>>& drivers() {
    static std::map<MainLoop*, std::weak_ptr<GLibMainContextDriver>> map;
    return map;
}

std::uint32_t toFdEvents(gushort events) {
    std::uint32_t out = 0;
    if (events & (G_IO_IN | G_IO_PRI)) out |= kFdReadable;
    if (events & G_IO_OUT) out |= kFdWritable;
    return out;
}

// A descriptor that epoll refuses (a regular file) is polled this often.
constexpr auto kUnwatchablePollInterval = std::chrono::milliseconds(10);

}  // namespace

std::shared_ptr<GLibMainContextDriver> GLibMainContextDriver::forLoop(MainLoop& loop) {
    auto& map = drivers();
    if (auto it = map.find(&loop); it != map.end()) {
        if (auto existing = it->second.lock()) return existing;
    }
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) return nullptr;
    auto driver = std::make_shared<GLibMainContextDriver>(Passkey{}, loop, context);
    map[&loop] = driver;
    driver->start();
    return driver;
}

GLibMainContextDriver::GLibMainContextDriver(Passkey, MainLoop& loop, GMainContext* context)
    : loop_(loop), context_(context) {}

GLibMainContextDriver::~GLibMainContextDriver() {
    timeout_.cancel();
    watches_.clear();
    auto& map = drivers();
    if (auto it = map.find(&loop_); it != map.end() && it->second.expired()) map.erase(it);
    g_main_context_release(context_);
}

void GLibMainContextDriver::start() {
    readyFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (readyFd_) {
        std::weak_ptr<GLibMainContextDriver> weakSelf = weak_from_this();
        readyWatch_ = loop_.watchFd(readyFd_.get(), kFdReadable, [weakSelf](std::uint32_t) {
            auto self = weakSelf.lock();
            if (!self) return;
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(self->readyFd_.get(), &count, sizeof count);
            self->step();
        });
        if (!readyWatch_.isActive()) readyFd_.reset();
    }
    prepareNext();
}

void GLibMainContextDriver::kick() {
    if (stepPosted_) return;
    stepPosted_ = true;
    std::weak_ptr<GLibMainContextDriver> weakSelf = weak_from_this();
    loop_.post([weakSelf] {
        auto self = weakSelf.lock();
        if (!self) return;
        self->stepPosted_ = false;
        self->step();
    });
}

void GLibMainContextDriver::step() {
    // A callback GLib dispatches may run our code, which may kick again:
    // that lands in the next step, never inside this one.
    if (stepping_) return;
    stepping_ = true;
    const auto keepAlive = shared_from_this();
    if (prepared_) {
        prepared_ = false;
        if (!fds_.empty()) {
            std::vector<pollfd> polled(fds_.size());
            for (std::size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i].fd, static_cast<short>(fds_[i].events), 0};
            int n;
            do {
                n = ::poll(polled.data(), polled.size(), 0);
            } while (n < 0 && errno == EINTR);
            for (std::size_t i = 0; i < fds_.size(); ++i)
                fds_[i].revents = n > 0 ? static_cast<gushort>(polled[i].revents) : 0;
        }
        if (g_main_context_check(context_, maxPriority_, fds_.data(), static_cast<gint>(fds_.size())))
            g_main_context_dispatch(context_);
    }
    prepareNext();
    stepping_ = false;
}

void GLibMainContextDriver::prepareNext() {
    timeout_.cancel();
    watches_.clear();
    const bool ready = g_main_context_prepare(context_, &maxPriority_);
    gint timeoutMs = -1;
    if (fds_.empty()) fds_.resize(8);
    while (true) {
        const gint needed = g_main_context_query(context_, maxPriority_, &timeoutMs, fds_.data(),
                                                 static_cast<gint>(fds_.size()));
        if (needed <= static_cast<gint>(fds_.size())) {
            fds_.resize(static_cast<std::size_t>(needed));
            break;
        }
        fds_.resize(static_cast<std::size_t>(needed));
    }
    prepared_ = true;
    if (ready || timeoutMs == 0) {
        // The next step comes with the loop's own descriptors, after its
        // posted work and timers: sources that are ready again and again (a
        // page flooding its web view with messages) never hold those up.
        if (readyFd_) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(readyFd_.get(), &one, sizeof one);
        } else {
            kick();
        }
        return;
    }
    std::chrono::milliseconds wait(timeoutMs);
    if (!watchDescriptors() && (timeoutMs < 0 || wait > kUnwatchablePollInterval)) wait = kUnwatchablePollInterval;
    if (wait.count() >= 0) {
        std::weak_ptr<GLibMainContextDriver> weakSelf = weak_from_this();
        timeout_ = loop_.postAfter(wait, [weakSelf] {
            if (auto self = weakSelf.lock()) self->step();
        });
    }
}

bool GLibMainContextDriver::watchDescriptors() {
    // Watches are made anew each step: GLib may have closed a descriptor and
    // reused its number since the last one.
    std::map<int, std::uint32_t> wanted;
    for (const auto& fd : fds_) wanted[fd.fd] |= toFdEvents(fd.events);
    bool all = true;
    std::weak_ptr<GLibMainContextDriver> weakSelf = weak_from_this();
    for (const auto& [fd, events] : wanted) {
        FdWatch watch = loop_.watchFd(fd, events, [weakSelf](std::uint32_t) {
            if (auto self = weakSelf.lock()) self->step();
        });
        if (!watch.isActive()) all = false;
        watches_.push_back(std::move(watch));
    }
    return all;
}

}  // namespace halvo
