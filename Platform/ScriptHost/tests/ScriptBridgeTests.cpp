/*
 * Tests the bridge between a web page and the script host: parsing of page wire messages, the
 * delivery script, how calls settle, event and view traffic, and the bounds on calls in flight,
 * queued messages and views, plus bundle file serving and the page shell. The ScriptBridgeTest
 * fixture registers the fakes, starts the host and builds a bridge whose delegate is a FakePage
 * that records everything sent to the page and every layout, removal, refusal and mount. Each test
 * feeds texts through receive or queue, runs the virtual-clock loop until idle so posted work and
 * settlements land, and then inspects the FakePage.
 */
#include "Platform/ScriptHost/ScriptBridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/ScriptHost/ScriptBundleFiles.h"
#include "Platform/ScriptHost/ScriptPageShell.h"
#include "Platform/ScriptHost/tests/ScriptBridgeFakes.h"

namespace halvo {
namespace {

using testing::FakeAtlasManager;
using testing::FakeEmitter;
using testing::FakeModule;

// Writes the text by hand instead of dumping a ScriptValue so the keys come in a fixed order, with
// "t" and then "id" first, which the parser's id recovery from broken texts relies on. For example
// callText(1, "M", "m", {1, "a"}) gives
// {"t":"call","id":1,"module":"M","method":"m","args":[1,"a"]}. Module and method are spliced in
// without escaping, so they must not contain quotes or backslashes.
std::string callText(std::int64_t id, const std::string& module, const std::string& method, const ScriptValue& args) {
    // Key order as the page's JSON.stringify writes it.
    return R"({"t":"call","id":)" + std::to_string(id) + R"(,"module":")" + module + R"(","method":")" + method +
           R"(","args":)" + args.dump() + "}";
}

// One expectation for parsePageMessage; refusedCallId is the id the refusal must carry so that
// call can still be rejected, or nullopt when no id is to be taken from the text.
struct WireCase {
    const char* name;
    std::string text;
    bool accepted;
    std::optional<std::int64_t> refusedCallId;
};

// Size, nesting depth, syntax, trailing data, kind and field types are all expected to be checked
// by the parse alone. A refusal keeps an id only when it is a positive integer no larger than 2^53
// - 1 (9007199254740991, the largest integer a JavaScript number holds exactly), read from an
// otherwise usable call or from the exact prefix {"t":"call","id":<digits>, where the digits have
// no sign and no leading zero and are followed by a comma.
TEST(ScriptBridgeWireTest, PageMessagesAreCheckedBeforeAnythingRuns) {
    // Ten thousand nested empty arrays keep the text short, so only its depth is at fault; id 9
    // comes before args and can still be recovered.
    std::string deep = R"({"t":"call","id":9,"module":"M","method":"m","args":)";
    for (int i = 0; i < 10000; ++i) deep += "[";
    for (int i = 0; i < 10000; ++i) deep += "]";
    deep += "}";
    // One string of kMaxPageMessageBytes characters plus the envelope makes the text just over the
    // limit, so only its size is at fault, and id 11 is still expected back.
    const std::string huge = callText(11, "M", "m", ScriptValue::array({std::string(bridge::kMaxPageMessageBytes, 'x')}));
    const std::vector<WireCase> cases = {
        {"call", callText(1, "M", "m", {1, "a"}), true, std::nullopt},
        {"call without args", R"({"t":"call","id":2,"module":"M","method":"m"})", true, std::nullopt},
        {"mounted", R"({"t":"mounted"})", true, std::nullopt},
        {"layout", R"({"t":"layout","tag":3,"rect":{"x":1,"y":2,"width":3,"height":4}})", true, std::nullopt},
        {"layout hidden", R"({"t":"layout","tag":3,"rect":null})", true, std::nullopt},
        {"console", R"({"t":"console","level":"warn","message":"m","source":"s","line":3})", true, std::nullopt},
        {"error", R"({"t":"error","kind":"notRegistered","message":"m"})", true, std::nullopt},
        {"too large keeps its id", huge, false, 11},
        {"too deep keeps its id", deep, false, 9},
        {"not JSON", "{\"t\":\"call\",\"id\":4,", false, 4},
        // An id is read from a broken text only from the page's own prefix.
        {"broken, id later", R"({"t":"call","module":"M","id":7,)", false, std::nullopt},
        {"broken, junk before", R"(xx{"t":"call","id":7,)", false, std::nullopt},
        {"broken, spaced", R"({"t":"call", "id":7,)", false, std::nullopt},
        {"broken, leading zero", R"({"t":"call","id":07,)", false, std::nullopt},
        {"broken, negative", R"({"t":"call","id":-7,)", false, std::nullopt},
        {"broken, cut in the id", R"({"t":"call","id":7)", false, std::nullopt},
        {"broken, 17 digits", R"({"t":"call","id":12345678901234567,)", false, std::nullopt},
        {"broken, beyond 2^53", R"({"t":"call","id":9007199254740992,)", false, std::nullopt},
        {"broken, at 2^53 - 1", R"({"t":"call","id":9007199254740991,)", false, 9007199254740991},
        {"17-digit id", R"({"t":"call","id":12345678901234567,"module":"M","method":"m"})", false, std::nullopt},
        {"NUL and junk after a call", callText(12, "M", "m", {1}) + std::string("\0junk", 5), false, 12},
        {"a second value after a call", callText(13, "M", "m", {1}) + "{}", false, 13},
        {"trailing blank", callText(14, "M", "m", {1}) + " \n", true, std::nullopt},
        {"not an object", "[1,2]", false, std::nullopt},
        {"no kind", R"({"id":1})", false, std::nullopt},
        {"unknown kind", R"({"t":"launch","tag":1})", false, std::nullopt},
        {"call id zero", R"({"t":"call","id":0,"module":"M","method":"m","args":[]})", false, std::nullopt},
        {"call id fractional", R"({"t":"call","id":1.5,"module":"M","method":"m","args":[]})", false, std::nullopt},
        {"call without method", R"({"t":"call","id":5,"module":"M","args":[]})", false, 5},
        {"args not an array", R"({"t":"call","id":6,"module":"M","method":"m","args":{}})", false, 6},
        {"view without tag", R"({"t":"createView","manager":"X"})", false, std::nullopt},
        {"rect not finite", R"({"t":"layout","tag":1,"rect":{"x":1e400,"y":0,"width":1,"height":1}})", false, std::nullopt},
        {"rect negative size", R"({"t":"layout","tag":1,"rect":{"x":0,"y":0,"width":-1,"height":1}})", false, std::nullopt},
        {"props not an object", R"({"t":"updateView","tag":1,"props":[]})", false, std::nullopt},
    };
    // Every refusal must also give a nonempty reason, whatever id it carries.
    for (const auto& c : cases) {
        auto parsed = bridge::parsePageMessage(c.text);
        EXPECT_EQ(parsed.hasValue(), c.accepted) << c.name;
        if (!parsed) {
            EXPECT_EQ(parsed.error().callId, c.refusedCallId) << c.name;
            EXPECT_FALSE(parsed.error().reason.empty()) << c.name;
        }
    }
}

// The script must call the page's receiver only if it exists and pass every message in one array;
// the byte 0xff, invalid in UTF-8, is expected to be replaced instead of breaking the script.
TEST(ScriptBridgeWireTest, DeliveryIsOneCallWithAnArrayAndRepairsBrokenText) {
    const std::string script = bridge::pageDeliveryScript({bridge::eventMessage("e", std::string("bad \xff text"))});
    // rfind(prefix, 0) returns 0 only when the script starts with the prefix.
    EXPECT_EQ(script.rfind("window.__halvoBridgeReceive && window.__halvoBridgeReceive([", 0), 0u) << script;
    EXPECT_NE(script.find("\xef\xbf\xbd"), std::string::npos) << "the broken byte becomes U+FFFD";
}

// What the page was sent, message by message.
class FakePage final : public ScriptBridgeDelegate {
public:
    // Each message unpacked from every delivered array, in the order they were delivered.
    std::vector<ScriptValue> sent;
    // One per deliverToPage call, however many messages the call carried.
    int deliveries = 0;
    std::vector<std::pair<ScriptView*, std::optional<bridge::Rect>>> layouts;
    std::vector<ScriptView*> removed;
    std::vector<bridge::Refusal> refusals;
    int mounts = 0;

    // Undoes pageDeliveryScript so the tests can look at messages instead of script text.
    void deliverToPage(const std::string& script) override {
        ++deliveries;
        const std::string prefix = "window.__halvoBridgeReceive && window.__halvoBridgeReceive(";
        // ASSERT_EQ returns from this void function on failure, so a malformed script adds nothing
        // to sent.
        ASSERT_EQ(script.rfind(prefix, 0), 0u);
        // The array is taken to run from the end of the prefix to two characters before the end of
        // the script; a script that ends differently fails this parse.
        const auto array = ScriptValue::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
        for (const auto& m : array) sent.push_back(m);
    }
    void viewLayout(ScriptView& view, std::optional<bridge::Rect> rect) override { layouts.emplace_back(&view, rect); }
    void viewRemoved(ScriptView& view) override { removed.push_back(&view); }
    void refusedMessage(const bridge::Refusal& refusal) override { refusals.push_back(refusal); }
    void pageMounted() override { ++mounts; }

    // Returns only the first resolve or reject for the id, so a second answer would not show here;
    // EachCallIsAnsweredExactlyOnce counts answers separately for that reason.
    [[nodiscard]] std::optional<ScriptValue> answer(std::int64_t id) const {
        for (const auto& m : sent)
            if ((m["t"] == "resolve" || m["t"] == "reject") && m["id"] == id) return m;
        return std::nullopt;
    }
};

class ScriptBridgeTest : public ::testing::Test {
protected:
    // Fakes are registered before the host starts, and the bridge is built last over the started
    // host, the root view, the recording page and the loop.
    void SetUp() override {
        testing::registerFakes(host);
        host.start();
        bridge = ScriptBridge::make(host, root, page, loop);
    }
    // Members are initialized in declaration order, so the loop exists before host and root are
    // built from it and is destroyed after them.
    MainLoop loop{MainLoop::Mode::virtualClock};
    ScriptHost host{loop};
    std::shared_ptr<ScriptRootView> root = std::make_shared<ScriptRootView>("HalvoVPN", loop);
    std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
    std::shared_ptr<ScriptBridge> bridge;
};

// Five calls in one batch: a resolved echo of a nested value, a rejection with code, message and
// error, an unknown method, a wrong argument count and a method with no promise.
TEST_F(ScriptBridgeTest, CallsSettleOnceWithValueOrCodeAndMessage) {
    bridge->receive(callText(1, "FakeModule", "echo", {{{"a", {1, "x", nullptr, true}}}}));
    bridge->receive(callText(2, "FakeModule", "fail", {"E_FAKE", "it failed"}));
    bridge->receive(callText(3, "FakeModule", "nope", ScriptValue::array()));
    bridge->receive(callText(4, "FakeModule", "echo", ScriptValue::array()));  // wrong count
    bridge->receive(callText(5, "FakeModule", "report", {"k", 1}));           // no promise
    // Nothing is answered until the loop runs, because methods run in a later loop step.
    loop.runUntilIdle();

    EXPECT_EQ(page->answer(1).value()["value"], (ScriptValue{{"a", {1, "x", nullptr, true}}}));
    const auto rejected = page->answer(2).value();
    EXPECT_EQ(rejected["code"], "E_FAKE");
    EXPECT_EQ(rejected["message"], "it failed");
    EXPECT_EQ(rejected["error"]["domain"], "FakeDomain");
    EXPECT_EQ(rejected["error"]["userInfo"]["why"], "testing");
    // Ids 3 and 4 fail the host's checks before any method runs and are answered with a reject
    // coded call_failed.
    for (std::int64_t refused : {3, 4}) {
        auto answer = page->answer(refused);
        ASSERT_TRUE(answer) << refused;
        EXPECT_EQ((*answer)["t"], "reject");
        EXPECT_EQ((*answer)["code"], "call_failed");
    }
    EXPECT_FALSE(page->answer(5)) << "a method without a promise answers nothing";
    EXPECT_EQ(FakeModule::last->reports.at("k"), 1);
}

// The promise is resolved on a std::thread, so its answer is expected to reach the page only
// through the loop, after the thread has been joined.
TEST_F(ScriptBridgeTest, APromiseSettledOnAnotherThreadReachesThePage) {
    bridge->receive(callText(7, "FakeModule", "settleFromThread", {42}));
    loop.runUntilIdle();  // the method runs and hands the promise to its thread
    FakeModule::last->joinThreads();
    loop.runUntilIdle();  // the settlement posted from there reaches the page
    ASSERT_TRUE(page->answer(7));
    EXPECT_EQ(page->answer(7).value()["value"], 42);
}

// Unlike the parse test, these refusals must reach the page as call_failed rejects for ids 8 and
// 9, and each one is also reported to the delegate, giving two refusals.
TEST_F(ScriptBridgeTest, OversizedAndDeepCallsAreRejectedNotRun) {
    std::string deep = R"({"t":"call","id":8,"module":"FakeModule","method":"echo","args":)";
    for (int i = 0; i < 5000; ++i) deep += "[";
    for (int i = 0; i < 5000; ++i) deep += "]";
    deep += "}";
    bridge->receive(deep);
    bridge->receive(callText(9, "FakeModule", "echo", {std::string(bridge::kMaxPageMessageBytes, 'x')}));
    loop.runUntilIdle();
    for (std::int64_t id : {8, 9}) {
        auto answer = page->answer(id);
        ASSERT_TRUE(answer) << id;
        EXPECT_EQ((*answer)["code"], "call_failed") << id;
    }
    EXPECT_EQ(page->refusals.size(), 2u);
}

// The first emitNow comes before any listener, so its event is dropped; addListener starts
// observing, and the body 2 from the third call is the only event sent.
TEST_F(ScriptBridgeTest, EventsFlowOnlyWhileTheNewPageListens) {
    bridge->receive(callText(1, "FakeEmitter", "emitNow", {"tick", 1}));
    bridge->receive(callText(2, "FakeEmitter", "addListener", {"tick"}));
    bridge->receive(callText(3, "FakeEmitter", "emitNow", {"tick", 2}));
    loop.runUntilIdle();
    std::vector<ScriptValue> events;
    for (const auto& m : page->sent)
        if (m["t"] == "event") events.push_back(m["body"]);
    EXPECT_EQ(events, std::vector<ScriptValue>{2});
    EXPECT_EQ(FakeEmitter::last->observing, std::vector<std::string>{"start"});

    // A page loaded again starts with no listeners: the old one's go.
    bridge->pageWillLoad();
    EXPECT_EQ(FakeEmitter::last->observing, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(FakeEmitter::last->listenerCount(), 0);
}

// The page chooses tag 40; the view is made by the host's manager, and its events go back under
// the page's tag. Subscribing to onAtlasStatus with true makes the fake manager call the block
// straight away, which becomes a viewEvent.
TEST_F(ScriptBridgeTest, ViewsAreTheHostsAndTheirEventsCarryThePagesTag) {
    bridge->receive(R"({"t":"createView","tag":40,"manager":"HalvoConnectionAtlas"})");
    bridge->receive(R"({"t":"updateView","tag":40,"props":{"atlasState":{"visible":1},"onAtlasStatus":true}})");
    bridge->receive(R"({"t":"layout","tag":40,"rect":{"x":20,"y":120,"width":240,"height":160}})");
    loop.runUntilIdle();
    ASSERT_EQ(FakeAtlasManager::made.size(), 1u);
    auto view = FakeAtlasManager::made[0].lock();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->state["visible"], 1);
    ASSERT_EQ(page->layouts.size(), 1u);
    EXPECT_EQ(page->layouts[0].first, static_cast<ScriptView*>(view.get()));
    EXPECT_EQ(page->layouts[0].second, (bridge::Rect{20, 120, 240, 160}));
    bool sawStatus = false;
    for (const auto& m : page->sent)
        if (m["t"] == "viewEvent" && m["tag"] == 40 && m["prop"] == "onAtlasStatus" && m["body"]["status"] == "ready")
            sawStatus = true;
    EXPECT_TRUE(sawStatus);

    // Dropping the test's own reference lets the weak pointer expire only if the bridge and the
    // host have let the view go too.
    view.reset();
    // removeView takes effect inside receive; the checks below run without a loop turn.
    bridge->receive(R"({"t":"removeView","tag":40})");
    EXPECT_EQ(page->removed.size(), 1u);
    EXPECT_EQ(bridge->viewCount(), 0u);
    EXPECT_TRUE(FakeAtlasManager::made[0].expired()) << "the host let the view go";
}

// Two mounted messages must post the content notification for this root only once and tell the
// delegate only once.
TEST_F(ScriptBridgeTest, TheFirstMountPostsTheContentNotificationOnce) {
    int posted = 0;
    const ObserverToken token = NotificationCenter::defaultCenter().addObserver(
        kContentDidAppearNotification, root.get(), [&](const Notification&) { ++posted; });
    bridge->receive(R"({"t":"mounted"})");
    bridge->receive(R"({"t":"mounted"})");
    loop.runUntilIdle();
    // The observer is removed before the checks so no callback capturing the local posted is left
    // behind if one fails.
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(page->mounts, 1);
}

// The echo still waits for its loop step when the page reloads, so its answer belongs to the old
// page and must not be sent.
TEST_F(ScriptBridgeTest, AnswersForAPageThatWentAwayAreDropped) {
    bridge->receive(callText(1, "FakeModule", "echo", {1}));
    bridge->pageWillLoad();
    loop.runUntilIdle();
    EXPECT_FALSE(page->answer(1));
}

// Hostile texts between good calls: every id is answered at most once, a
// call still running is never answered by someone else's broken text, and
// every new id that can be read without doubt is answered.
TEST_F(ScriptBridgeTest, EachCallIsAnsweredExactlyOnce) {
    // Call 7 is held pending, so the broken texts below that name id 7 can be checked not to
    // answer it.
    bridge->receive(callText(7, "FakeModule", "hold", ScriptValue::array()));
    loop.runUntilIdle();
    ASSERT_EQ(FakeModule::last->held.size(), 1u);

    struct Case {
        const char* name;
        std::string text;
        // Rejected unless resolved is set; nullopt means the text must get no answer at all.
        std::optional<std::int64_t> answered;  // the id answered, rejected unless it is a good call
        bool resolved = false;
    };
    // Sent twice, once with trailing junk and once clean, so the second send reuses id 9, which
    // must not be answered again.
    const std::string echo9 = callText(9, "FakeModule", "echo", {1});
    // An id already seen or lower than the last one seen gets no answer, nor does a broken text
    // whose id cannot be read from the exact prefix; a call whose text can be parsed, even with
    // data after it, is rejected under its id.
    const std::vector<Case> cases = {
        {"broken text with the pending id", R"({"t":"call","id":7,"module":)", std::nullopt},
        {"broken text, id not at the start", R"({"module":"x","t":"call","id":8,)", std::nullopt},
        {"broken text, 17 digits", R"({"t":"call","id":12345678901234567,)", std::nullopt},
        {"NUL and junk after a call", echo9 + std::string("\0junk", 5), 9},
        {"the same call again", echo9, std::nullopt},
        {"an older id", callText(5, "FakeModule", "echo", {1}), std::nullopt},
        {"two values", callText(10, "FakeModule", "echo", {1}) + "{}", 10},
        {"a good call", callText(11, "FakeModule", "echo", {1}), 11, true},
        {"a call without a module", R"({"t":"call","id":12,"method":"echo"})", 12},
    };
    // Every text goes in before the held promise resolves, so the pending call is answered only
    // after all of them.
    for (const auto& c : cases) bridge->receive(c.text);
    FakeModule::last->held[0].resolve("held");
    loop.runUntilIdle();

    std::map<std::int64_t, int> answers;
    for (const auto& m : page->sent)
        if (m["t"] == "resolve" || m["t"] == "reject") ++answers[m["id"].get<std::int64_t>()];
    // Each id that got any answer must have got exactly one.
    for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << "id " << id;
    EXPECT_EQ(page->answer(7).value()["t"], "resolve") << "the pending call keeps its own answer";
    // Starts from the held call 7, which must be answered by its own resolve.
    std::set<std::int64_t> expected{7};
    for (const auto& c : cases) {
        if (!c.answered) continue;
        expected.insert(*c.answered);
        auto answer = page->answer(*c.answered);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ((*answer)["t"], c.resolved ? "resolve" : "reject") << c.name;
    }
    std::set<std::int64_t> got;
    for (const auto& [id, count] : answers) got.insert(id);
    EXPECT_EQ(got, expected);
    // Nine cases, one of which is the good call 11, leave eight texts refused or dropped, and each
    // is reported.
    EXPECT_EQ(page->refusals.size(), 8u) << "each dropped or refused text is told";
}

// Calls are queued, not received; the first kMaxCallsInFlight run and stay pending in hold, and
// the ten after them are rejected with call_failed.
TEST_F(ScriptBridgeTest, CallsInFlightAreBoundedAndTheRestRejected) {
    const std::size_t bound = ScriptBridge::kMaxCallsInFlight;
    for (std::size_t i = 1; i <= bound + 10; ++i)
        bridge->queue(callText(static_cast<std::int64_t>(i), "FakeModule", "hold", ScriptValue::array()));
    loop.runUntilIdle();
    EXPECT_EQ(bridge->callsInFlight(), bound);
    ASSERT_EQ(FakeModule::last->held.size(), bound);
    for (std::size_t i = bound + 1; i <= bound + 10; ++i) {
        auto answer = page->answer(static_cast<std::int64_t>(i));
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ((*answer)["code"], "call_failed");
    }
    // Answered calls make room again.
    for (auto& promise : FakeModule::last->held) promise.resolve(1);
    loop.runUntilIdle();
    EXPECT_EQ(bridge->callsInFlight(), 0u);
    bridge->receive(callText(static_cast<std::int64_t>(bound + 11), "FakeModule", "echo", {2}));
    loop.runUntilIdle();
    EXPECT_EQ(page->answer(static_cast<std::int64_t>(bound + 11)).value()["t"], "resolve");
    // However many calls are rejected, at most kMaxToldRefusals + 1 refusals reach the delegate.
    EXPECT_LE(page->refusals.size(), static_cast<std::size_t>(ScriptBridge::kMaxToldRefusals) + 1)
        << "a flood is not told line by line";
}

// Queued messages are acted on a batch per loop turn, each after the loop's
// descriptors had their turn: a quit request (here a pipe, as the signal
// handler writes) is heard while the page's backlog is still there.
TEST_F(ScriptBridgeTest, AFloodOfMessagesNeverHoldsUpTheLoop) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    std::optional<std::size_t> backlogWhenHeard;
    // On the first readable event, records how many page messages are still waiting; the byte is
    // read so the descriptor does not stay readable.
    FdWatch watch = loop.watchFd(readEnd.get(), kFdReadable, [&](std::uint32_t) {
        char byte;
        [[maybe_unused]] auto n = ::read(readEnd.get(), &byte, 1);
        if (!backlogWhenHeard) backlogWhenHeard = bridge->queuedCount();
    });
    // One hundred more than the bound; the backlog stops at kMaxQueuedMessages and the rest are
    // dropped.
    for (std::size_t i = 0; i < ScriptBridge::kMaxQueuedMessages + 100; ++i)
        bridge->queue(R"({"t":"layout","tag":99,"rect":null})");
    EXPECT_EQ(bridge->queuedCount(), ScriptBridge::kMaxQueuedMessages) << "the backlog is bounded";
    EXPECT_EQ(page->refusals.size(), static_cast<std::size_t>(ScriptBridge::kMaxToldRefusals) + 1)
        << "what is dropped is told, but not line by line";
    // The byte is written before the loop runs, so it competes with the whole backlog.
    ASSERT_EQ(::write(writeEnd.get(), "q", 1), 1);
    loop.runUntilIdle();
    ASSERT_TRUE(backlogWhenHeard);
    // More than half the backlog still waiting when the pipe is served shows the descriptor was
    // not made to wait for the flood.
    EXPECT_GT(*backlogWhenHeard, ScriptBridge::kMaxQueuedMessages / 2);
    EXPECT_EQ(bridge->queuedCount(), 0u);
}

// Creating three views over the bound and one with an unknown manager must leave exactly the
// bound; each refused tag gets a viewRefused message and one refusal line.
TEST_F(ScriptBridgeTest, APageHasABoundedNumberOfViews) {
    const std::size_t bound = ScriptBridge::kMaxViewsPerPage;
    for (std::size_t tag = 1; tag <= bound + 3; ++tag)
        bridge->receive(R"({"t":"createView","tag":)" + std::to_string(tag) + R"(,"manager":"HalvoConnectionAtlas"})");
    bridge->receive(R"({"t":"createView","tag":50,"manager":"NoSuchManager"})");
    loop.runUntilIdle();
    EXPECT_EQ(bridge->viewCount(), bound);
    EXPECT_EQ(FakeAtlasManager::made.size(), bound);
    std::set<std::int64_t> refused;
    for (const auto& m : page->sent)
        if (m["t"] == "viewRefused") refused.insert(m["tag"].get<std::int64_t>());
    EXPECT_EQ(refused, (std::set<std::int64_t>{static_cast<std::int64_t>(bound) + 1, static_cast<std::int64_t>(bound) + 2,
                                               static_cast<std::int64_t>(bound) + 3, 50}));
    EXPECT_EQ(page->refusals.size(), 4u) << "one line each";

    // A view removed makes room for another.
    bridge->receive(R"({"t":"removeView","tag":1})");
    bridge->receive(R"({"t":"createView","tag":60,"manager":"HalvoConnectionAtlas"})");
    EXPECT_EQ(bridge->viewCount(), bound);
    EXPECT_TRUE(bridge->view(60));
}

// The bundle's folder, with a file outside it and a link pointing there.
class ScriptBundleFilesTest : public ::testing::Test {
protected:
    // The folder name holds the process id so concurrent runs do not share it, and it is cleared
    // first in case an earlier run left it. link.txt points at a file outside Resources, and up is
    // a directory link back to the base, so /up/secret.txt reaches the same outside file through a
    // link.
    void SetUp() override {
        base = std::filesystem::temp_directory_path() / ("halvo-bundle-files-" + std::to_string(::getpid()));
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base / "Resources" / "images");
        write(base / "Resources" / "main.jsbundle", "bundle");
        write(base / "Resources" / "images" / "a.png", "png");
        write(base / "Resources" / ".hidden", "hidden");
        write(base / "secret.txt", "secret");
        std::filesystem::create_symlink(base / "secret.txt", base / "Resources" / "link.txt");
        std::filesystem::create_directory_symlink(base, base / "Resources" / "up");
    }
    void TearDown() override { std::filesystem::remove_all(base); }
    static void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

    std::filesystem::path base;
};

// Only regular files reached inside the root without .. or links are served; hidden names, an
// empty segment, a directory, a missing file and the root itself are refused. The expected MIME
// types are text/javascript for .jsbundle and image/png for .png.
TEST_F(ScriptBundleFilesTest, OnlyTheBundlesOwnFilesAreServed) {
    ScriptBundleFiles files(base / "Resources");
    struct Case {
        const char* path;
        std::optional<std::string> bytes;
        std::string mime;
    };
    const std::vector<Case> cases = {
        {"/main.jsbundle", "bundle", "text/javascript"},
        {"/images/a.png", "png", "image/png"},
        {"/../secret.txt", std::nullopt, ""},
        {"/images/../../secret.txt", std::nullopt, ""},
        {"/link.txt", std::nullopt, ""},
        {"/up/secret.txt", std::nullopt, ""},
        {"/.hidden", std::nullopt, ""},
        {"//main.jsbundle", std::nullopt, ""},
        {"/images", std::nullopt, ""},
        {"/missing.js", std::nullopt, ""},
        {"/", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto read = files.read(c.path);
        EXPECT_EQ(read.hasValue(), c.bytes.has_value()) << c.path;
        if (read && c.bytes) {
            EXPECT_EQ(read->bytes, *c.bytes) << c.path;
            EXPECT_EQ(read->mimeType, c.mime) << c.path;
        }
    }
}

TEST(ScriptPageShellTest, DescribesTheHostAndCannotBeBrokenOutOf) {
    MainLoop loop{MainLoop::Mode::virtualClock};
    ScriptHost host{loop};
    testing::registerFakes(host);
    host.start();
    const auto config = scriptBridgeConfiguration(host, "HalvoVPN</script><script>alert(1)");
    EXPECT_EQ(config["modules"]["FakeModule"]["methods"]["echo"]["promise"], true);
    EXPECT_EQ(config["modules"]["FakeModule"]["methods"]["report"]["promise"], false);
    EXPECT_FALSE(config["modules"]["FakeModule"].contains("events"));
    EXPECT_EQ(config["modules"]["FakeEmitter"]["events"], ScriptValue::array({"tick"}));
    EXPECT_EQ(config["modules"]["FakeEmitter"]["methods"]["addListener"]["promise"], false);
    EXPECT_EQ(config["viewManagers"]["HalvoConnectionAtlas"]["props"]["onAtlasStatus"], "RCTDirectEventBlock");
    EXPECT_EQ(config["viewManagers"]["HalvoConnectionAtlas"]["props"]["atlasState"], "NSDictionary");

    const std::string html = scriptPageShell(config, "#071415");
    EXPECT_EQ(html.find("</script><script>alert"), std::string::npos);
    EXPECT_NE(html.find("\\u003c/script>"), std::string::npos);
    EXPECT_NE(html.find("<script src=\"halvo://app/main.jsbundle\"></script>"), std::string::npos);
}

}  // namespace
}  // namespace halvo
