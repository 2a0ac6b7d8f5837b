/*
 * Tests ScriptHost without the bridge, through invoke, the module and view objects, and a
 * RecordingObserver that turns every settlement, device event and view event into a line of text.
 * The Probe emitter exports echo, fail, keep and take, and sets Probe::last so tests can reach the
 * instance the host creates at start. invoke returns a call id or an error straight away; the
 * method itself runs in a later loop step, and its result reaches the observer only once the
 * virtual-clock loop has run. Further tests cover argument checks, integer ranges, listener
 * counting, teardown, view properties with direct events and the root view's content notification.
 */
#include "Platform/ScriptHost/ScriptHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "Platform/Foundation/NotificationCenter.h"

namespace halvo {
namespace {

// What the script side heard, in order, as text.
class RecordingObserver : public ScriptHostObserver {
public:
    std::vector<std::string> heard;
    std::vector<ScriptValue> values;

    // The dump of the value goes into the text so order and content are checked in one comparison.
    void promiseResolved(ScriptCallId call, const ScriptValue& value) override {
        heard.push_back("resolve " + std::to_string(call) + " " + value.dump());
        values.push_back(value);
    }
    void promiseRejected(ScriptCallId call, const std::string& code, const std::string& message,
                         const std::optional<ScriptError>& error) override {
        // " +error" marks that a ScriptError came with the rejection.
        heard.push_back("reject " + std::to_string(call) + " " + code + " " + message + (error ? " +error" : ""));
    }
    void deviceEvent(const std::string& name, const ScriptValue& body) override {
        heard.push_back("event " + name + " " + body.dump());
    }
    void viewEvent(ScriptViewTag tag, const std::string& property, const ScriptValue& body) override {
        heard.push_back("view " + std::to_string(tag) + " " + property + " " + body.dump());
    }
};

class Probe : public EventEmitter {
public:
    static std::string_view moduleName() { return "Probe"; }
    static inline Probe* last = nullptr;

    std::vector<std::string> observing;
    std::vector<ScriptPromise> kept;
    std::vector<ScriptValue> received;
    bool ranOnLoopThread = true;

    Probe() {
        last = this;
        using T = ScriptArgumentType;
        exportPromiseMethod("echo", {T::any}, [](const ScriptArgumentList& a, ScriptPromise p) { p.resolve(a[0]); });
        exportPromiseMethod("fail", {}, [](const ScriptArgumentList&, ScriptPromise p) {
            p.reject("probe_error", "It failed.", ScriptError{"Probe", 3, {{"k", 1}}, "It failed."});
        });
        exportPromiseMethod("keep", {}, [this](const ScriptArgumentList&, ScriptPromise p) { kept.push_back(p); });
        // Expects string, int64, int32, number and boolean; the whole converted argument list is
        // kept so tests can read each converted value.
        exportMethod("take", {T::string, T::int64, T::int32, T::number, T::boolean},
                     [this](const ScriptArgumentList& a) { received = a; });
    }
    std::vector<std::string> supportedEvents() const override { return {"probeEvent"}; }

protected:
    void startObserving() override { observing.push_back("start"); }
    void stopObserving() override { observing.push_back("stop"); }
};

class ScriptHostTest : public ::testing::Test {
protected:
    // The module and the observer are set up before start; Probe::last is read after start, by
    // which time the host has built the module.
    void SetUp() override {
        host.registerModule<Probe>();
        host.setObserver(observer);
        host.start();
        probe = Probe::last;
        ASSERT_NE(probe, nullptr);
    }

    // Records a failure and returns 0 instead of stopping, so one refused call does not end the
    // test.
    ScriptCallId call(std::string_view target, const ScriptValue& args) {
        auto id = host.invoke(target, args);
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().description);
        return id.ok() ? *id : 0;
    }

    MainLoop loop{MainLoop::Mode::virtualClock};
    ScopedMainLoop installed{loop};
    ScriptHost host{loop};
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    Probe* probe = nullptr;
};

using Texts = std::vector<std::string>;

// Distinct ids come back at once but nothing is heard until the loop runs; then both settlements
// arrive in call order.
TEST_F(ScriptHostTest, MethodsRunInALaterLoopStepAndSettleThroughTheObserver) {
    auto a = call("Probe.echo", {{{"x", nullptr}}});
    auto b = call("Probe.fail", ScriptValue::array());
    EXPECT_NE(a, b);
    EXPECT_TRUE(observer->heard.empty());
    loop.runUntilIdle();
    EXPECT_EQ(observer->heard, (Texts{"resolve " + std::to_string(a) + " {\"x\":null}",
                                      "reject " + std::to_string(b) + " probe_error It failed. +error"}));
}

// Eight threads race, odd ones resolving and even ones rejecting, then one more late resolve; only
// one settlement may reach the observer, and either kind is accepted because which one wins is not
// fixed.
TEST_F(ScriptHostTest, APromiseSettlesOnceWhicheverThreadsRace) {
    auto id = call("Probe.keep", nullptr);
    loop.runUntilIdle();
    ASSERT_EQ(probe->kept.size(), 1u);
    const ScriptPromise promise = probe->kept[0];
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([promise, i] {
            if (i % 2) promise.resolve(i);
            else promise.reject("c", "m", std::nullopt);
        });
    }
    for (auto& t : threads) t.join();
    promise.resolve("late");
    loop.runUntilIdle();
    ASSERT_EQ(observer->heard.size(), 1u);
    const auto& only = observer->heard[0];
    EXPECT_TRUE(only.rfind("resolve " + std::to_string(id) + " ", 0) == 0 ||
                only == "reject " + std::to_string(id) + " c m")
        << only;
}

// Each call is refused inside invoke with the host's error domain and a code, so no method runs
// and nothing is heard. Number cases include 2^63 and -1.5 x 2^63 for int64, NaN, infinity, the
// largest uint64, 2^31 for int32, a string for a number and 1 for a boolean.
TEST_F(ScriptHostTest, CallsThatDoNotFitAreRefusedAtOnceAndRunNothing) {
    struct Case {
        const char* target;
        ScriptValue args;
        ScriptHostErrorCode code;
    };
    const double big = 9223372036854775808.0;  // 2^63
    const Case cases[] = {
        {"Probe", ScriptValue::array(), ScriptHostErrorCode::unknownMethod},
        {"Nobody.echo", {1}, ScriptHostErrorCode::unknownModule},
        {"Probe.nothing", ScriptValue::array(), ScriptHostErrorCode::unknownMethod},
        {"Probe.echo", ScriptValue::array(), ScriptHostErrorCode::invalidArguments},
        {"Probe.echo", {{"not", "an array"}}, ScriptHostErrorCode::invalidArguments},
        {"Probe.take", {1, 1, 1, 1, true}, ScriptHostErrorCode::invalidArguments},
        {"Probe.take", {"s", big, 1, 1, true}, ScriptHostErrorCode::invalidArguments},
        {"Probe.take", {"s", -big * 1.5, 1, 1, true}, ScriptHostErrorCode::invalidArguments},
        {"Probe.take", {"s", std::nan(""), 1, 1, true}, ScriptHostErrorCode::invalidArguments},
        {"Probe.take", {"s", std::numeric_limits<double>::infinity(), 1, 1, true}, ScriptHostErrorCode::invalidArguments},
        {"Probe.take", {"s", std::numeric_limits<std::uint64_t>::max(), 1, 1, true}, ScriptHostErrorCode::invalidArguments},
        {"Probe.take", {"s", 1, 2147483648.0, 1, true}, ScriptHostErrorCode::invalidArguments},
        {"Probe.take", {"s", 1, 1, "1", true}, ScriptHostErrorCode::invalidArguments},
        {"Probe.take", {"s", 1, 1, 1, 1}, ScriptHostErrorCode::invalidArguments},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.args.dump());
        auto id = host.invoke(c.target, c.args);
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error().domain, kScriptHostErrorDomain);
        EXPECT_EQ(id.error().code, static_cast<int>(c.code));
    }
    loop.runUntilIdle();
    EXPECT_TRUE(probe->received.empty());
    EXPECT_TRUE(observer->heard.empty());
}

// The exact lower bounds, -2^63 for int64 and -2^31 for int32, are accepted and give the type's
// minimum; fractions are cut toward zero, so 404.9 gives 404 and -7.9 gives -7.
TEST_F(ScriptHostTest, NumbersBecomeIntegersOnlyInsideTheirRange) {
    const double lowest = -9223372036854775808.0;
    call("Probe.take", {"s", lowest, -2147483648.0, 0.5, false});
    loop.runUntilIdle();
    ASSERT_EQ(probe->received.size(), 5u);
    EXPECT_EQ(probe->received[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(probe->received[2].get<std::int64_t>(), std::numeric_limits<std::int32_t>::min());

    call("Probe.take", {"s", 404.9, -7.9, 1, true});
    // This call runs after the one above and overwrites received, so the check below sees its
    // int64 maximum.
    call("Probe.take", {"s", 9223372036854775807LL, 2147483647, 1, true});
    loop.runUntilIdle();
    EXPECT_EQ(probe->received[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(scriptInt64(404.9), 404);
    EXPECT_EQ(scriptInt32(-7.9), -7);
    EXPECT_EQ(scriptInt64(9223372036854774784.0), 9223372036854774784LL);  // largest double below 2^63
}

// sendEvent returns false while nobody listens; two addListener calls raise the count to 2, an
// unsupported event name adds nothing, and startObserving runs once. Removing one listener still
// leaves events flowing; only the two events sent while someone listened are heard.
TEST_F(ScriptHostTest, EventsFlowOnlyWhileListenedToAndObservingFollowsTheCount) {
    EXPECT_FALSE(probe->sendEvent("probeEvent", 1));
    call("Probe.addListener", {"probeEvent"});
    call("Probe.addListener", {"probeEvent"});
    call("Probe.addListener", {"unknownEvent"});
    loop.runUntilIdle();
    EXPECT_EQ(probe->listenerCount(), 2);
    EXPECT_EQ(probe->observing, Texts{"start"});

    EXPECT_TRUE(probe->sendEvent("probeEvent", {{"n", 2}}));
    EXPECT_FALSE(probe->sendEvent("otherEvent", 3)) << "only supported events go out";
    call("Probe.removeListeners", {1});
    loop.runUntilIdle();
    EXPECT_TRUE(probe->sendEvent("probeEvent", 4));
    call("Probe.removeListeners", {5});  // falls below zero: stops, stays at 0
    // Already at 0, so the count stays there and stopObserving is not called again.
    call("Probe.removeListeners", {1});
    loop.runUntilIdle();
    EXPECT_EQ(probe->listenerCount(), 0);
    EXPECT_EQ(probe->observing, (Texts{"start", "stop"}));
    EXPECT_FALSE(probe->sendEvent("probeEvent", 5));
    loop.runUntilIdle();
    EXPECT_EQ(observer->heard, (Texts{"event probeEvent {\"n\":2}", "event probeEvent 4"}));
}

// invalidate stops observing at once; the promise resolved afterwards and the echo still waiting
// for its step are never heard, and new calls are refused.
TEST_F(ScriptHostTest, TeardownStopsObservingAndDropsLateAnswers) {
    call("Probe.addListener", {"probeEvent"});
    call("Probe.keep", nullptr);
    loop.runUntilIdle();
    auto late = call("Probe.echo", {1});  // queued, not yet run
    (void)late;
    host.invalidate();
    EXPECT_EQ(probe->observing, (Texts{"start", "stop"}));
    probe->kept[0].resolve("after teardown");
    loop.runUntilIdle();
    EXPECT_TRUE(observer->heard.empty());
    EXPECT_FALSE(host.invoke("Probe.echo", {1}).ok());
}

// ---- views ------------------------------------------------------------------

class ProbeView : public ScriptView {
public:
    ScriptValue state;
    DirectEventBlock onEvent;
};

class ProbeViewManager : public ViewManager {
public:
    static std::string_view moduleName() { return "ProbeView"; }
    ProbeViewManager() {
        exportProperty("state", ViewPropertyType::dictionary,
                       [](ScriptView& v, const ScriptValue& value) { static_cast<ProbeView&>(v).state = value; });
        exportEventProperty("onEvent", [](ScriptView& v, DirectEventBlock block) {
            static_cast<ProbeView&>(v).onEvent = std::move(block);
        });
    }
    std::shared_ptr<ScriptView> view() override { return std::make_shared<ProbeView>(); }
};

// createView gives a tag only for a known manager; updateView checks each property against its
// declared type, hands the view a block for true and clears it for null, and a call on that block
// reaches the observer as a view event once the loop runs.
TEST(ScriptHostViews, PropertiesAreTypeCheckedAndDirectEventsReachTheScript) {
    MainLoop loop(MainLoop::Mode::virtualClock);
    ScriptHost host(loop);
    auto observer = std::make_shared<RecordingObserver>();
    host.setObserver(observer);
    host.registerViewManager<ProbeViewManager>();
    host.start();

    auto tag = host.createView("ProbeView");
    ASSERT_TRUE(tag.ok());
    EXPECT_FALSE(host.createView("Nope").ok());
    auto view = std::static_pointer_cast<ProbeView>(host.view(*tag));

    ASSERT_TRUE(host.updateView(*tag, {{"state", {{"a", 1}}}, {"onEvent", true}}).ok());
    EXPECT_EQ(view->state, ScriptValue({{"a", 1}}));
    ASSERT_TRUE(view->onEvent);
    view->onEvent({{"ready", true}});
    loop.runUntilIdle();
    EXPECT_EQ(observer->heard, Texts{"view " + std::to_string(*tag) + " onEvent {\"ready\":true}"});

    EXPECT_FALSE(host.updateView(*tag, {{"state", "text"}}).ok());
    EXPECT_FALSE(host.updateView(*tag, {{"unknown", 1}}).ok());
    ASSERT_TRUE(host.updateView(*tag, {{"onEvent", nullptr}}).ok());
    EXPECT_FALSE(view->onEvent);
    EXPECT_EQ(ProbeViewManager().propConfig("state"), ViewPropertyType::dictionary);
    EXPECT_EQ(viewPropertyTypeName(ViewPropertyType::directEventBlock), "RCTDirectEventBlock");
}

// Two roots mount three times between them; nothing is posted inside childViewDidMount, and after
// the loop runs each root has posted once, in the order they first mounted. Passing nullptr as the
// object makes the observer hear every root.
TEST(ScriptRootViewTest, ContentAppearsOncePerRootViewFromALaterStep) {
    MainLoop loop(MainLoop::Mode::virtualClock);
    std::vector<const void*> seen;
    auto token = NotificationCenter::defaultCenter().addObserver(
        kContentDidAppearNotification, nullptr, [&](const Notification& n) { seen.push_back(n.object); });
    ScriptRootView first("HalvoVPN", loop), second("HalvoVPN", loop);
    first.childViewDidMount();
    EXPECT_TRUE(seen.empty());
    first.childViewDidMount();
    second.childViewDidMount();
    loop.runUntilIdle();
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(seen, (std::vector<const void*>{&first, &second}));
}

}  // namespace
}  // namespace halvo
