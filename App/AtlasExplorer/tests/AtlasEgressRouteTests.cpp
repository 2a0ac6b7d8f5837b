/*
 * Checks AtlasEgressRoute, which writes the JSON reply for a traffic snapshot and, when asked,
 * traces the route to the snapshot's probe. update copies the snapshot's destinations into the
 * reply's traffic list, adds the last traced path, and may start a trace. To do that it matches
 * the probe's IPv4 source to an interface through the environment's match, hands the trace to the
 * environment's background, and takes the result back on the loop. A generation count lets stop,
 * and replacement traces, throw away late results. Traces start at most once per 45 s of loop
 * time, counted from each start, and a new trace drops the shown path. The fixture queues
 * background jobs and runs them only in finishTraces, so each test decides when a trace runs and
 * when its result lands.
 */
#include "App/AtlasExplorer/AtlasEgressRoute.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <deque>

#include "App/AtlasExplorer/IcmpSocket.h"
#include "App/AtlasExplorer/tests/FakeSocketApi.h"
#include "Platform/Runtime/BackgroundQueue.h"
#include "Platform/Runtime/MainLoop.h"

namespace halvo {
namespace {

using Location = AtlasCountryIndex::Location;
using Path = AtlasEgressRoute::Path;

const Location kAU{"AU", "Australia", -25.0, 133.0};
const Location kUS{"US", "United States", 39.8, -98.6};
const Location kNL{"NL", "Netherlands", 52.1, 5.3};

// Returns the address in network byte order, the form that match receives.
std::uint32_t egressIpv4(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// One destination equal to the probe's address. The traffic entry lets tests check that the
// reply's traffic list comes from destinations instead. The default source is the one the
// fixture's match places on tunnel interface 9.
AtlasTrafficSnapshot snapshotWithProbe(std::string source = "10.8.0.2") {
    AtlasTrafficSnapshot s;
    s.traffic = {{kAU, 10, 1}};  // the per-country list is not passed on
    s.unlocatedPackets = 3;
    s.activity = {7, 2, false, 1};
    s.destinations = std::vector<AtlasTrafficSnapshot::Destination>{{"203.0.113.7", kAU, 5000, 4}};
    s.probe = AtlasTrafficSnapshot::Probe{"203.0.113.7", std::move(source), kAU};
    return s;
}

// A hop without an address stands for a silent TTL, with neither address nor time; an answering
// hop gets 5 ms.
AtlasTrace::Hop hop(int n, const char* address = nullptr, std::optional<Location> location = std::nullopt) {
    AtlasTrace::Hop h;
    h.hop = n;
    if (address) {
        h.address = address;
        h.milliseconds = 5;
    }
    h.location = std::move(location);
    return h;
}

// Traces run when the test says so, as if on the background queue.
class AtlasEgressRouteTest : public ::testing::Test {
protected:
    AtlasEgressRouteTest() : installed_(loop_) {
        AtlasEgressRoute::Environment environment;
        environment.trace = [this](const std::string& address, const AtlasTrace::Interface& uplink,
                                   const AtlasTrace::CancelTest& cancelled) -> std::optional<AtlasTrace::Result> {
            traced_.push_back(address);
            uplinks_.push_back(uplink);
            for (int ttl = 1; ttl <= 30; ++ttl) {
                if (cancelled()) return std::nullopt;
                if (ttl == ttlsBeforeAnswer_) break;
            }
            return nextResult_;
        };
        environment.match = [this](std::uint32_t address, bool tunnelOnly) -> std::optional<AtlasTrace::Interface> {
            matches_.emplace_back(address, tunnelOnly);
            if (address == egressIpv4("10.8.0.2")) return AtlasTrace::Interface{tunnelOnly ? 9u : 4u, address};
            if (address == egressIpv4("192.168.1.2") && !tunnelOnly) return AtlasTrace::Interface{4, address};
            return std::nullopt;
        };
        environment.background = [this](std::function<void()> job) { jobs_.push_back(std::move(job)); };
        environment.loop = &loop_;
        prober_ = std::make_unique<AtlasEgressRoute>(std::move(environment));
    }

    // Runs the pending traces and delivers their results to the loop.
    void finishTraces() {
        // Jobs run in queue order, and runUntilIdle then delivers whatever results they posted to
        // the loop.
        while (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            job();
        }
        loop_.runUntilIdle();
    }

    // Gives a null JSON value when update returns no text, so contains("egress") is simply false.
    nlohmann::json reply(const std::optional<AtlasTrafficSnapshot>& s, bool trace = true, bool tunnelOnly = true) {
        auto text = prober_->update(s, trace, tunnelOnly);
        return text ? nlohmann::json::parse(*text) : nlohmann::json();
    }

    // The virtual clock lets advance move loop time exactly, which the 45 s spacing tests rely on.
    MainLoop loop_{MainLoop::Mode::virtualClock};
    ScopedMainLoop installed_;
    std::unique_ptr<AtlasEgressRoute> prober_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::string> traced_;
    std::vector<AtlasTrace::Interface> uplinks_;
    std::vector<std::pair<std::uint32_t, bool>> matches_;
    // Reached at TTL 4, with hop 3 silent and hop 1 answering but unlocated. This is why the
    // expected path has three router hops: null, US, null.
    std::optional<AtlasTrace::Result> nextResult_ =
        AtlasTrace::Result{true, {hop(1, "10.0.0.1"), hop(2, "198.51.100.1", kUS), hop(3), hop(4, "203.0.113.7", kAU)}};
    // 0 never equals a TTL from 1 to 30, so by default the fake checks cancellation 30 times and
    // then answers.
    int ttlsBeforeAnswer_ = 0;
};

// The first read queues a trace and has no egress yet. With tunnelOnly set, the uplink is
// interface 9. The second read shows the path: the last hop is the destination, taken from the
// probe and labelled with its address.
TEST_F(AtlasEgressRouteTest, TheFirstTracedReadStartsATraceAndALaterReadShowsThePath) {
    const auto first = reply(snapshotWithProbe());
    EXPECT_FALSE(first.contains("egress"));
    EXPECT_TRUE(prober_->isTracing());
    ASSERT_EQ(traced_.size(), 0u);  // not yet run
    finishTraces();
    EXPECT_EQ(traced_, std::vector<std::string>{"203.0.113.7"});
    EXPECT_EQ(uplinks_[0], (AtlasTrace::Interface{9, egressIpv4("10.8.0.2")}));
    EXPECT_FALSE(prober_->isTracing());

    const auto second = reply(snapshotWithProbe());
    const auto expected = nlohmann::json::parse(R"({
        "traffic":[{"address":"203.0.113.7","location":{"countryCode":"AU","country":"Australia","latitude":-25.0,"longitude":133.0},"bytes":5000,"packets":4}],
        "egress":{"destination":{"countryCode":"AU","latitude":-25.0,"longitude":133.0,"label":"203.0.113.7"},
                  "hops":[null,{"countryCode":"US","latitude":39.8,"longitude":-98.6,"label":"198.51.100.1"},null],
                  "reached":true},
        "unlocatedPackets":3,
        "activity":{"packets":7,"addresses":2,"addressLimitReached":false,"countries":1}})");
    EXPECT_EQ(second, expected);
}

// A read during a trace queues nothing. At 44.999 s after the start the path stays and no trace
// starts; at 45 s one does, and the old path is cleared.
TEST_F(AtlasEgressRouteTest, TracesAreSpacedByFortyFiveSecondsOfUptime) {
    (void)reply(snapshotWithProbe());
    (void)reply(snapshotWithProbe());  // while tracing: no second trace
    EXPECT_EQ(jobs_.size(), 1u);
    finishTraces();
    loop_.advance(std::chrono::milliseconds(44'999));
    (void)reply(snapshotWithProbe());
    EXPECT_TRUE(jobs_.empty());
    EXPECT_TRUE(prober_->path());  // the earlier path stays
    loop_.advance(std::chrono::milliseconds(1));
    (void)reply(snapshotWithProbe());
    EXPECT_EQ(jobs_.size(), 1u);
    EXPECT_FALSE(prober_->path());  // a new trace drops the shown path
}

// stop raises the generation by one and ends tracing at once. Spacing still counts from the
// cancelled start: 30 s later nothing runs, 45 s later a trace does.
TEST_F(AtlasEgressRouteTest, AStopCancelsTheTraceAndKeepsTheSpacing) {
    ttlsBeforeAnswer_ = 31;  // the fake trace asks for cancellation before each of its 30 TTLs
    (void)reply(snapshotWithProbe());
    const auto generation = prober_->generation();
    prober_->stop();
    EXPECT_EQ(prober_->generation(), generation + 1);
    EXPECT_FALSE(prober_->isTracing());
    finishTraces();  // the trace sees the flag and ends with nothing
    EXPECT_FALSE(prober_->path());

    loop_.advance(std::chrono::seconds(30));
    (void)reply(snapshotWithProbe());
    EXPECT_TRUE(jobs_.empty());  // 45 s from the cancelled start, not from the stop
    loop_.advance(std::chrono::seconds(15));
    (void)reply(snapshotWithProbe());
    EXPECT_EQ(jobs_.size(), 1u);
}

// The trace has already returned its result, but stop comes before the loop delivers it, so the
// result is ignored.
TEST_F(AtlasEgressRouteTest, AResultAfterAStopChangesNothingEvenWhenTheTraceFinished) {
    (void)reply(snapshotWithProbe());
    // The trace completes on its thread, then a stop comes before its result step runs.
    auto job = std::move(jobs_.front());
    jobs_.clear();
    job();
    prober_->stop();
    loop_.runUntilIdle();
    EXPECT_FALSE(prober_->path());
    EXPECT_FALSE(prober_->isTracing());
}

// The first trace's job runs only after a stop and a second start. Its result is dropped, the
// second trace stays in progress, and only the second result is shown. Since that one did not
// reach the destination, its single hop is kept as a router.
TEST_F(AtlasEgressRouteTest, AResultOfAReplacedTraceIsDropped) {
    (void)reply(snapshotWithProbe());
    auto stale = std::move(jobs_.front());
    jobs_.clear();
    prober_->stop();
    loop_.advance(std::chrono::seconds(45));
    nextResult_ = AtlasTrace::Result{false, {hop(1, "198.51.100.1", kNL)}};
    (void)reply(snapshotWithProbe());
    stale();  // the first trace's result arrives after the second trace started
    loop_.runUntilIdle();
    EXPECT_TRUE(prober_->isTracing());
    finishTraces();
    ASSERT_TRUE(prober_->path());
    EXPECT_FALSE(prober_->path()->reached);
    ASSERT_EQ(prober_->path()->hops.size(), 1u);  // not reached: every hop is a router
    EXPECT_EQ(prober_->path()->hops[0]->countryCode, "NL");
}

// A trace that yields nothing ends tracing and leaves no path.
TEST_F(AtlasEgressRouteTest, AFailedTraceLeavesNoPath) {
    nextResult_ = std::nullopt;
    (void)reply(snapshotWithProbe());
    finishTraces();
    EXPECT_FALSE(prober_->isTracing());
    EXPECT_FALSE(reply(snapshotWithProbe()).contains("egress"));
}

// Reading without trace while a path exists stops and bumps the generation. A second such read has
// nothing to stop and leaves the generation alone.
TEST_F(AtlasEgressRouteTest, AReadWithoutTraceDropsThePathAndRaisesTheGeneration) {
    (void)reply(snapshotWithProbe());
    finishTraces();
    ASSERT_TRUE(prober_->path());
    const auto generation = prober_->generation();
    const auto untraced = reply(snapshotWithProbe(), false);
    EXPECT_FALSE(untraced.contains("egress"));
    EXPECT_EQ(prober_->generation(), generation + 1);

    // With neither trace nor path, nothing is stopped.
    (void)reply(snapshotWithProbe(), false);
    EXPECT_EQ(prober_->generation(), generation + 1);
}

// The stop triggered by a missing snapshot takes the generation from 0 to 1.
TEST_F(AtlasEgressRouteTest, NoSnapshotStopsAndGivesNoReply) {
    (void)reply(snapshotWithProbe());
    EXPECT_FALSE(prober_->update(std::nullopt, true, true));
    EXPECT_EQ(prober_->generation(), 1);
    EXPECT_FALSE(prober_->isTracing());
}

// None of these reads can start a trace: an IPv6 source, an unmatched source, a source held only
// outside a tunnel, or no probe. nextAttempt stays 0, so no 45 s wait is used up and the next read
// may trace at once.
TEST_F(AtlasEgressRouteTest, ProbesThatCannotBeTracedStartNothing) {
    (void)reply(snapshotWithProbe("fe80::1"));               // IPv6 source
    (void)reply(snapshotWithProbe("10.99.0.1"));             // no interface holds it
    (void)reply(snapshotWithProbe("192.168.1.2"), true, true);  // held, but not by a tunnel interface
    auto noProbe = snapshotWithProbe();
    noProbe.probe.reset();
    (void)reply(noProbe);
    EXPECT_TRUE(jobs_.empty());
    EXPECT_EQ(prober_->nextAttempt(), 0);

    // In the direct source the same Ethernet-held address does start one.
    (void)reply(snapshotWithProbe("192.168.1.2"), true, false);
    EXPECT_EQ(jobs_.size(), 1u);
}

// Reached at TTL 9 gives 8 router hops, since the last hop is the destination. Thirty silent,
// unreached hops are all kept. A reached result with no hops gives an empty list.
TEST_F(AtlasEgressRouteTest, AReachedTraceAtTtlNineHasEightRouterHops) {
    AtlasTrace::Result reached{true, {}};
    for (int i = 1; i <= 9; ++i) reached.hops.push_back(hop(i, "198.51.100.1", kUS));
    nextResult_ = reached;
    (void)reply(snapshotWithProbe());
    finishTraces();
    ASSERT_TRUE(prober_->path());
    EXPECT_EQ(prober_->path()->hops.size(), 8u);

    loop_.advance(std::chrono::seconds(45));
    AtlasTrace::Result silent{false, {}};
    for (int i = 1; i <= 30; ++i) silent.hops.push_back(hop(i));
    nextResult_ = silent;
    (void)reply(snapshotWithProbe());
    finishTraces();
    ASSERT_TRUE(prober_->path());
    EXPECT_EQ(prober_->path()->hops.size(), 30u);

    loop_.advance(std::chrono::seconds(45));
    nextResult_ = AtlasTrace::Result{true, {}};
    (void)reply(snapshotWithProbe());
    finishTraces();
    ASSERT_TRUE(prober_->path());
    EXPECT_TRUE(prober_->path()->hops.empty());
}

// A snapshot without a destinations list still gives a traffic key, holding an empty array.
TEST_F(AtlasEgressRouteTest, ASnapshotWithoutDestinationsGivesAnEmptyTrafficList) {
    auto s = snapshotWithProbe();
    s.destinations.reset();
    const auto r = reply(s, false);
    ASSERT_TRUE(r.contains("traffic"));
    EXPECT_EQ(r["traffic"], nlohmann::json::array());
}

// Bytes the JSON writer cannot write, or a NaN latitude, make update return no text at all rather
// than a partial reply.
TEST_F(AtlasEgressRouteTest, TextThatCannotBeWrittenGivesNoReply) {
    auto s = snapshotWithProbe();
    (*s.destinations)[0].address = "\xFF\xFE";
    EXPECT_FALSE(prober_->update(s, false, true));
    s = snapshotWithProbe();
    (*s.destinations)[0].location.latitude = std::nan("");
    EXPECT_FALSE(prober_->update(s, false, true));
}

// Uses the real utility queue: runUntil waits for the result to reach the loop, and offLoop shows
// the trace ran on another thread.
TEST(AtlasEgressRouteQueueTest, TheTraceRunsOnTheUtilityQueueAndItsResultComesBackToTheLoop) {
    MainLoop loop(MainLoop::Mode::virtualClock);
    ScopedMainLoop installed(loop);
    std::atomic<bool> offLoop{false};
    AtlasEgressRoute::Environment environment;
    environment.trace = [&](const std::string&, const AtlasTrace::Interface&, const AtlasTrace::CancelTest&) {
        offLoop = !loop.isLoopThread();
        return std::optional<AtlasTrace::Result>(AtlasTrace::Result{true, {hop(1, "203.0.113.7", kAU)}});
    };
    environment.match = [](std::uint32_t address, bool) { return AtlasTrace::Interface{1, address}; };
    environment.background = [](std::function<void()> job) { BackgroundQueue::utility().async(std::move(job)); };
    environment.loop = &loop;
    AtlasEgressRoute prober(std::move(environment));
    (void)prober.update(snapshotWithProbe(), true, true);
    ASSERT_TRUE(loop.runUntil([&] { return prober.path().has_value(); }));
    EXPECT_TRUE(offLoop);
    EXPECT_TRUE(prober.path()->reached);
}

// The loop and prober are destroyed before the background job runs. Running it afterwards must
// deliver nothing; the test passes by not crashing.
TEST(AtlasEgressRouteQueueTest, ATraceThatEndsAfterItsLoopIsGoneIsDropped) {
    // The application quits while a trace still runs in the background.
    std::function<void()> pending;
    {
        auto loop = std::make_unique<MainLoop>(MainLoop::Mode::virtualClock);
        ScopedMainLoop installed(*loop);
        AtlasEgressRoute::Environment environment;
        environment.trace = [](const std::string&, const AtlasTrace::Interface&, const AtlasTrace::CancelTest&) {
            return std::optional<AtlasTrace::Result>(AtlasTrace::Result{true, {hop(1, "203.0.113.7", kAU)}});
        };
        environment.match = [](std::uint32_t address, bool) { return AtlasTrace::Interface{1, address}; };
        environment.background = [&](std::function<void()> job) { pending = std::move(job); };
        environment.loop = loop.get();
        AtlasEgressRoute prober(std::move(environment));
        (void)prober.update(snapshotWithProbe(), true, true);
        ASSERT_TRUE(pending);
    }
    pending();  // its result has no loop to go to, and is dropped
}

// An application whose group the ping group range leaves out, and which may
// not open raw sockets, gets no ICMP socket: it says so once, naming the
// setting, and the atlas goes on without a path. Traces are not tried on
// every read, and the later ones (45 s apart) do not repeat the message.
TEST(AtlasEgressRouteRefusalTest, ARefusedIcmpSocketIsToldOnceAndTheAtlasGoesOnWithoutAPath) {
    MainLoop loop{MainLoop::Mode::virtualClock};
    ScopedMainLoop installed(loop);
    testing::FakeSocketApi api;
    // Both ICMP socket kinds are refused, so every trace fails to open a socket and sends nothing.
    api.refuseIcmpDatagram = api.refuseIcmpRaw = true;
    std::vector<std::string> told;
    icmp::RefusalNotice notice([&told](std::string_view line) { told.emplace_back(line); });

    std::deque<std::function<void()>> jobs;
    AtlasEgressRoute::Environment environment;
    environment.trace = [&api, &notice](const std::string& address, const AtlasTrace::Interface& uplink,
                                        const AtlasTrace::CancelTest& cancelled) {
        // The real measure, with the fake socket API, no country index and the shared notice, so
        // refusals flow through the real code.
        return AtlasTrace::measure(
            address, uplink, AtlasEgressRoute::kTraceLimit, cancelled,
            AtlasTrace::Environment{api, [] { return std::optional<AtlasCountryIndex>(); }, &notice});
    };
    environment.match = [](std::uint32_t address, bool) { return std::optional(AtlasTrace::Interface{9, address}); };
    environment.background = [&jobs](std::function<void()> job) { jobs.push_back(std::move(job)); };
    environment.loop = &loop;
    AtlasEgressRoute prober(std::move(environment));

    auto read = [&] {
        const auto text = prober.update(snapshotWithProbe(), true, true);
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
        loop.runUntilIdle();
        return text ? nlohmann::json::parse(*text) : nlohmann::json();
    };
    // Fifty reads one second apart. Traces start at 0 s and 45 s, and each opens both socket kinds
    // once, giving the four opens checked below.
    for (int second = 0; second < 50; ++second) {
        const auto reply = read();
        ASSERT_TRUE(reply.is_object()) << "second " << second;
        EXPECT_FALSE(reply.contains("egress")) << "second " << second;
        EXPECT_EQ(reply["traffic"].size(), 1u);
        EXPECT_EQ(reply["unlocatedPackets"], 3);
        loop.advance(std::chrono::seconds(1));
    }
    EXPECT_FALSE(prober.isTracing());
    EXPECT_FALSE(prober.path());
    // Two traces in 50 s of reads, each trying both kinds of socket once.
    EXPECT_EQ(api.opens, 4);
    EXPECT_TRUE(api.sent.empty());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], icmp::RefusalNotice::kMessage);
    EXPECT_NE(told[0].find("net.ipv4.ping_group_range"), std::string::npos);

    // A socket that fails for another reason is no refusal.
    testing::FakeSocketApi failing;
    // A plain open failure, unlike a refusal, must leave the notice untold.
    failing.failOpen = true;
    icmp::RefusalNotice quiet([&told](std::string_view line) { told.emplace_back(line); });
    EXPECT_FALSE(icmp::openSocket(failing, quiet));
    EXPECT_FALSE(quiet.given());
    EXPECT_EQ(told.size(), 1u);
}

}  // namespace
}  // namespace halvo
