#pragma once

// FakeTunnelDriver: a scriptable TunnelDriver for tests of the VPN engine and
// of anything built on it. Header-only; link HalvoVpnEngineTestUtil.
//
//   MainLoop loop(MainLoop::Mode::virtualClock);
//   ScopedMainLoop installed(loop);
//   auto driver = std::make_shared<FakeTunnelDriver>(loop);
//   driver->read.answer = true;                        // configuration enabled
//   driver->startTimeline = {{300ms, VpnPhase::connecting}, {2s, VpnPhase::connected}};
//   driver->prepare.held = true;                       // prepareStart waits for the test
//   ...
//   driver->prepare.release();                         // lets the held call go on
//
// Gates (read, enable, prepare): each call counts; unless `held`, it answers
// `answer` at once; when held, it waits until the test calls release(value)
// or release() (which uses `answer`), oldest call first.
// Timelines: start() and stop() schedule phase changes on the loop, each
// relative to the call; a step sets the phase and (by default) calls onChange
// through a copy, as a real driver does. stop() cancels what start() still
// had scheduled. Phases can also be set directly with setPhase().

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Runtime/Completion.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/Runtime/Task.h"
#include "VpnCore/Engine/TunnelDriver.h"

namespace halvo {

template <typename T>
class FakeDriverGate {
public:
    using Answer = TunnelResult<T>;

    explicit FakeDriverGate(Answer initial) : answer(std::move(initial)) {}

    Answer answer;       // what a call answers (at once unless held)
    bool held = false;   // calls wait for release()
    int calls = 0;

    [[nodiscard]] std::size_t waiting() const { return waiting_.size(); }

    // Completes the oldest waiting call with `value` (the answer is posted to
    // the loop, as a real completion would be). Returns false if none waits.
    bool release(Answer value) {
        if (waiting_.empty()) return false;
        auto done = std::move(waiting_.front());
        waiting_.pop_front();
        done(std::move(value));
        return true;
    }
    bool release() { return release(answer); }
    void releaseAll() {
        while (release()) {
        }
    }

    Task<Answer> call(MainLoop& loop) {
        ++calls;
        if (!held) co_return answer;
        Answer value = co_await awaitCompletion<Answer>(
            loop, [this](Completion<Answer> done) { waiting_.push_back(std::move(done)); });
        co_return value;
    }

private:
    std::deque<Completion<Answer>> waiting_;
};

class FakeTunnelDriver : public TunnelDriver {
public:
    struct Step {
        MainLoop::Duration after;
        VpnPhase phase;
        bool notify = true;
    };

    explicit FakeTunnelDriver(MainLoop& loop) : loop_(loop) {}
    ~FakeTunnelDriver() override { cancelScheduled(); }

    // ---- script -------------------------------------------------------------
    bool isAvailable = true;
    FakeDriverGate<bool> read{TunnelResult<bool>(true)};
    FakeDriverGate<void> enable{TunnelResult<void>()};
    FakeDriverGate<void> prepare{TunnelResult<void>()};
    // False: prepareStart() is the interface's default (not counted).
    bool overridePrepare = true;
    std::optional<TunnelDriverError> startError;
    std::vector<Step> startTimeline;
    std::vector<Step> stopTimeline{{std::chrono::milliseconds(200), VpnPhase::disconnected}};

    // ---- record -------------------------------------------------------------
    int startCalls = 0;
    int stopCalls = 0;
    std::vector<std::pair<std::string, std::string>> started;  // (serverID, profile)

    // Sets the phase (and the server identifier, if given); calls onChange
    // when `notify`.
    void setPhase(VpnPhase phase, bool notify = true) {
        phase_ = phase;
        if (notify) notifyChange();
    }
    void setServerID(std::optional<std::string> id) { serverID_ = std::move(id); }
    void notifyChange() {
        // Through a copy: the callback may replace or clear itself.
        auto callback = onChange_;
        if (callback) callback();
    }
    [[nodiscard]] std::size_t scheduledSteps() const {
        std::size_t n = 0;
        for (const auto& item : scheduled_)
            if (item.isPending()) ++n;
        return n;
    }

    // ---- TunnelDriver -----------------------------------------------------------
    bool available() const override { return isAvailable; }
    VpnPhase state() const override { return phase_; }
    std::optional<std::string> serverID() const override { return serverID_; }
    std::function<void()> onChange() const override { return onChange_; }
    void setOnChange(std::function<void()> callback) override { onChange_ = std::move(callback); }

    Task<TunnelResult<bool>> readConfiguration() override { return read.call(loop_); }
    Task<TunnelResult<void>> enableConfiguration() override { return enable.call(loop_); }
    Task<TunnelResult<void>> prepareStart() override {
        if (!overridePrepare) return TunnelDriver::prepareStart();
        return prepare.call(loop_);
    }
    TunnelResult<void> start(const std::string& serverID, const std::string& profile) override {
        ++startCalls;
        if (startError) return failure(*startError);
        started.emplace_back(serverID, profile);
        serverID_ = serverID;
        cancelScheduled();
        schedule(startTimeline);
        return {};
    }
    void stop() override {
        ++stopCalls;
        cancelScheduled();
        if (phase_ != VpnPhase::disconnected) schedule(stopTimeline);
    }

private:
    void schedule(const std::vector<Step>& steps) {
        for (const Step& step : steps)
            scheduled_.push_back(loop_.postAfter(step.after, [this, step] { setPhase(step.phase, step.notify); }));
    }
    void cancelScheduled() {
        for (auto& item : scheduled_) item.cancel();
        scheduled_.clear();
    }

    MainLoop& loop_;
    VpnPhase phase_ = VpnPhase::disconnected;
    std::optional<std::string> serverID_;
    std::function<void()> onChange_;
    std::vector<WorkItem> scheduled_;
};

}  // namespace halvo
