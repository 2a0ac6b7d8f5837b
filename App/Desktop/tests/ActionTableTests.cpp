/*
 * Exercises the desktop shell's action table through DesktopShellTest. invoke answers at once,
 * while invokeLater returns an answer that is filled in later. probes_ and vpn_ record background
 * jobs and tunnel requests, which the tests release with runBackground, answerTraffic and
 * loop_.runUntilIdle. The tests cover name matching, argument parsing, stored preferences,
 * autostart, showing the window, address rules, and the atlas traffic reads. Those reads switch
 * between tunnel and direct sources and must turn stale replies into null.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "App/Desktop/DesktopPreferences.h"
#include "App/Desktop/tests/DesktopShellFixture.h"

namespace halvo::testing {
namespace {

// Every action name the table accepts; the malformed-argument test runs each of them.
const char* const kActions[] = {
    "readPreferences", "getAutostart",     "setAutostart",     "openAutostartSettings",
    "savePreferences", "updateTray",       "showWindow",       "readAtlasTraffic",
    "stopAtlasTraffic", "traceAtlasRoute", "probeLatency",
};

TEST_F(DesktopShellTest, UnknownActionsFail) {
    // Names match exactly, so a change of case, an extra space, an empty name or an unlisted
    // action all fail.
    for (const char* action : {"readpreferences", "ReadPreferences", "", "quit", "readPreferences "})
        expectFailure(invoke(action, "{}"), action);
}

TEST_F(DesktopShellTest, UnreadableArgumentsFailEveryAction) {
    installWindow();
    // Each text is unparseable or neither an object nor an array: empty, null, a number, a string
    // holding JSON, a truncated object, a boolean, or two documents in a row.
    for (const char* action : kActions)
        for (const char* json : {"", "null", "3", "\"{}\"", "{", "true", "{}{}"})
            expectFailure(invoke(action, json), std::string(action) + " " + json);
    // Rejected arguments start no background probe and send no tunnel request.
    EXPECT_TRUE(probes_->jobs.empty());
    EXPECT_TRUE(vpn_->trafficRequests.empty());
}

TEST_F(DesktopShellTest, AnArrayActsAsNoArguments) {
    // An array is taken as an empty argument object, so readPreferences answers the defaults;
    // setAutostart, which needs "enabled", fails.
    expectText(invoke("readPreferences", "[]"), R"({"closeToTray":true,"favorites":[],"startMinimized":false})");
    expectText(invoke("readPreferences", R"([{"x":1}])"), R"({"closeToTray":true,"favorites":[],"startMinimized":false})");
    expectFailure(invoke("setAutostart", "[]"));
    expectFailure(invoke("setAutostart", R"([{"enabled":true}])"));
}

TEST_F(DesktopShellTest, PreferencesRoundTripThroughTheActions) {
    // The unknown key "x" is dropped, and the answer adds startMinimized with its default of
    // false.
    expectText(invoke("savePreferences", R"({"favorites":["de-1","se-2"],"closeToTray":false,"lastServerId":"de-1","x":1})"),
               "null");
    expectText(invoke("readPreferences", "{}"),
               R"({"closeToTray":false,"favorites":["de-1","se-2"],"lastServerId":"de-1","startMinimized":false})");
    // Stored on disk for the next start.
    UserDefaults reread(dir_ / "defaults.json");
    EXPECT_EQ(reread.dictionary(DesktopPreferences::kKey)->value("closeToTray", true), false);
}

TEST_F(DesktopShellTest, ArgumentsNestedTooDeeplyFailLikeMalformedOnes) {
    // 200 000 levels of nesting; the parser refuses this like malformed text.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    expectFailure(invoke("updateTray", R"({"state":"connected","x":)" + deep + "}"), "updateTray");
    // The failed update leaves the tray record without "x".
    EXPECT_FALSE(shell_->tray().contains("x"));
    expectFailure(invoke("savePreferences", R"({"favorites":)" + deep + "}"), "savePreferences");
    expectFailure(invoke("readPreferences", deep), "readPreferences");
    // Nesting the argument formats need still passes.
    expectText(invoke("updateTray", R"({"state":"connected","x":[[[[{"y":[1]}]]]]})"), "null");
}

TEST_F(DesktopShellTest, ASaveThatDoesNotReachTheDiskFailsAndChangesNothing) {
    const auto folder = dir_ / "config";
    // The defaults live in a subfolder so that the test can block it later; the shell is rebuilt
    // over them.
    defaults_.emplace(folder / "defaults.json");
    makeShell();
    expectText(invoke("savePreferences", R"({"favorites":["de-1"],"closeToTray":false})"), "null");
    const std::string stored = R"({"closeToTray":false,"favorites":["de-1"],"startMinimized":false})";
    // The configuration folder is blocked by a file from now on.
    std::filesystem::remove_all(folder);
    // A regular file at the folder's path makes every later write into it fail.
    std::ofstream(folder) << "x";

    expectFailure(invoke("savePreferences", R"({"favorites":["se-2"],"closeToTray":true})"), "savePreferences");
    // The answer is still the first save's record, so the failed save changed nothing in memory
    // either.
    expectText(invoke("readPreferences", "{}"), stored);
}

TEST_F(DesktopShellTest, AStoredRecordIsAnsweredAsStored) {
    // A stored dictionary is answered as it is, without defaults merged in, even with a wrongly
    // typed value; a non-dictionary falls back to the defaults.
    ASSERT_FALSE(defaults_->set(DesktopPreferences::kKey, {{"favorites", 3}, {"extra", {1, 2}}}));
    expectText(invoke("readPreferences", "{}"), R"({"extra":[1,2],"favorites":3})");
    ASSERT_FALSE(defaults_->set(DesktopPreferences::kKey, "not a dictionary"));
    expectText(invoke("readPreferences", "{}"), R"({"closeToTray":true,"favorites":[],"startMinimized":false})");
}

TEST_F(DesktopShellTest, AutostartActions) {
    const auto entry = dir_ / "autostart" / "HalvoVPN.desktop";
    // The autostart entry lives under dir_/autostart, and its presence is what getAutostart
    // reports.
    expectText(invoke("getAutostart", "{}"), R"({"enabled":false,"requiresApproval":false,"supported":true})");
    expectText(invoke("setAutostart", R"({"enabled":true})"), R"({"enabled":true,"requiresApproval":false,"supported":true})");
    EXPECT_TRUE(std::filesystem::exists(entry));
    expectText(invoke("setAutostart", R"({"enabled":false})"), R"({"enabled":false,"requiresApproval":false,"supported":true})");
    EXPECT_FALSE(std::filesystem::exists(entry));
    // "enabled" must be a JSON boolean; a string, a number, null or a missing key all fail.
    for (const char* json : {R"({"enabled":"true"})", R"({"enabled":1})", R"({"enabled":null})", "{}"})
        expectFailure(invoke("setAutostart", json), json);

    // Opening the settings answers "null" only when something was opened:
    // here a stand-in xdg-open, which shows the autostart folder.
    const char* path = std::getenv("PATH");
    // PATH and XDG_CURRENT_DESKTOP are saved here and restored after the opener runs.
    const std::string savedPath = path ? path : "";
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const std::string savedDesktop = desktop ? desktop : "";
    ::unsetenv("XDG_CURRENT_DESKTOP");
    const auto bin = dir_ / "bin";
    const auto opened = dir_ / "opened";
    std::filesystem::create_directories(bin);
    // The script writes its argument to a temporary file and then moves it into place. The
    // existence of `opened` therefore means the whole path has been written.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (dir_ / "opening").string() << "'\n/bin/mv '"
                                    << (dir_ / "opening").string() << "' '" << opened.string() << "'\n";
    // owner_all includes the execute bit, so the script can run as xdg-open.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    ::setenv("PATH", bin.c_str(), 1);
    expectText(invoke("openAutostartSettings", "{}"), "null");
    ::setenv("PATH", "", 1);
    expectFailure(invoke("openAutostartSettings", "{}"), "no opener");
    path ? ::setenv("PATH", savedPath.c_str(), 1) : ::unsetenv("PATH");
    if (desktop) ::setenv("XDG_CURRENT_DESKTOP", savedDesktop.c_str(), 1);
    // The opener may finish after the action answers, so the test polls up to 1000 × 10 ms, which
    // is 10 s.
    for (int i = 0; i < 1000 && !std::filesystem::exists(opened); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(opened);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), (dir_ / "autostart").string());
}

TEST_F(DesktopShellTest, AutostartRefusedByTheServiceFails) {
    // The autostart folder's parent is a regular file: the entry cannot be written.
    std::ofstream(dir_ / "blocker") << "x";
    LoginItemConfiguration blocked;
    blocked.autostartDirectory = dir_ / "blocker" / "autostart";
    blocked.command = {"/bin/sh"};
    loginItem_.emplace(blocked);
    makeShell();
    expectFailure(invoke("setAutostart", R"({"enabled":true})"));
}

TEST_F(DesktopShellTest, ShowWindowAction) {
    auto window = makeWindow();
    // With startMinimized stored, installing the window leaves it ordered out.
    ASSERT_FALSE(defaults_->set(DesktopPreferences::kKey, {{"startMinimized", true}}));
    shell_->install(window);
    ASSERT_FALSE(window->isOrderedIn());
    core_.setVpnStartsBlocked(true);
    expectText(invoke("showWindow", "{}"), "null");
    EXPECT_TRUE(window->isVisible());
    // Showing the window also lifts the block on VPN starts.
    EXPECT_FALSE(core_.vpnStartsBlocked());
    EXPECT_EQ(shownObjects_, std::vector<const void*>{window.get()});
}

// ---- probeLatency and traceAtlasRoute ---------------------------------------

TEST_F(DesktopShellTest, LatencyAddressRules) {
    struct Case {
        const char* json;
        bool accepted;
    };
    // Accepted addresses have four decimal parts of 0–255, with leading zeros allowed. Rejected
    // are a part over 255, three or five parts, surrounding whitespace, IPv6, a number, another
    // key, and an array.
    const Case cases[] = {
        {R"({"ip":"1.2.3.4"})", true},        {R"({"ip":"010.0.0.1"})", true},
        {R"({"ip":"255.255.255.255"})", true}, {R"({"ip":"256.1.1.1"})", false},
        {R"({"ip":"1.2.3"})", false},          {R"({"ip":"1.2.3.4.5"})", false},
        {R"({"ip":" 1.2.3.4"})", false},       {R"({"ip":"1.2.3.4\n"})", false},
        {R"({"ip":"::1"})", false},            {R"({"ip":1234})", false},
        {R"({"address":"1.2.3.4"})", false},   {"[]", false},
    };
    for (const auto& c : cases) {
        auto answer = invokeLater("probeLatency", c.json);
        if (c.accepted) {
            EXPECT_FALSE(answer->called) << c.json;  // answered from the background
        } else {
            expectFailure(*answer, c.json);
        }
    }
    // Only the three accepted addresses queued a job, in their order.
    ASSERT_EQ(probes_->jobs.size(), 3u);
    probes_->runBackground();
    EXPECT_EQ(probes_->latencies, (std::vector<std::string>{"1.2.3.4", "010.0.0.1", "255.255.255.255"}));
}

TEST_F(DesktopShellTest, LatencyAnswersMillisecondsOrNull) {
    // Milliseconds are answered as JSON numbers, so 3.0 keeps its ".0"; no measurement answers
    // null.
    for (const auto& [value, text] : std::vector<std::pair<std::optional<double>, std::string>>{
             {12.5, "12.5"}, {3.0, "3.0"}, {0.123, "0.123"}, {std::nullopt, "null"}}) {
        probes_->latencyAnswer = value;
        auto answer = invokeLater("probeLatency", R"({"ip":"192.0.2.1"})");
        probes_->runBackground();
        expectText(*answer, text);
        EXPECT_EQ(answer->calls, 1);
    }
}

TEST_F(DesktopShellTest, TraceAddressRules) {
    // This address fails on its length alone, before any route lookup.
    expectFailure(invoke("traceAtlasRoute", R"({"ip":"192.000.002.0001"})"));  // 16 bytes
    EXPECT_TRUE(probes_->uplinkQuestions.empty());  // refused before any route lookup
    expectFailure(invoke("traceAtlasRoute", R"({"ip":5})"));
    expectFailure(invoke("traceAtlasRoute", "{}"));
    // Without an uplink answer the trace fails at once after one lookup and queues no background
    // job.
    probes_->uplinkAnswer.reset();
    expectFailure(invoke("traceAtlasRoute", R"({"ip":"192.0.2.1"})"));
    EXPECT_EQ(probes_->uplinkQuestions, std::vector<std::string>{"192.0.2.1"});
    EXPECT_TRUE(probes_->jobs.empty());
}

TEST_F(DesktopShellTest, TraceAnswersTheResultOrNull) {
    // With no trace result set, the background job answers null.
    auto none = invokeLater("traceAtlasRoute", R"({"ip":"192.0.2.1"})");
    probes_->runBackground();
    expectText(*none, "null");

    AtlasTrace::Result result;
    result.reached = true;
    AtlasTrace::Hop hop;
    hop.hop = 1;
    hop.address = "192.0.2.1";
    hop.milliseconds = 4;
    result.hops.push_back(hop);
    probes_->traceAnswer = result;
    auto found = invokeLater("traceAtlasRoute", R"({"ip":"192.0.2.1"})");
    // The trace is answered only after the background job has run.
    EXPECT_FALSE(found->called);
    probes_->runBackground();
    expectText(*found, result.toJSONText());
    ASSERT_EQ(probes_->traces.size(), 2u);
    EXPECT_EQ(probes_->traces[1], (std::pair<std::string, int>{"192.0.2.1", 30}));
}

// ---- atlas orchestration -----------------------------------------------------

std::string snapshotText() {
    // A snapshot with one located destination and two unlocated packets; it is used as a valid
    // tunnel reply.
    AtlasTrafficSnapshot snapshot;
    snapshot.unlocatedPackets = 2;
    snapshot.activity = {9, 1, false, 1};
    snapshot.destinations =
        std::vector<AtlasTrafficSnapshot::Destination>{{"203.0.113.7", {"AU", "Australia", -25.0, 133.0}, 5000, 4}};
    return snapshot.toJSONText();
}

AtlasDirectTraffic::Sample directSample(std::int64_t bytes) {
    // One peer keyed by a connection description. Two samples compare equal only when their byte
    // counts match too.
    AtlasDirectTraffic::Peer peer{*AtlasCountryIndex::Address::fromNumeric("203.0.113.7"), "10.0.0.2", true, bytes};
    return {{"tcp4 10.0.0.2:50000<->203.0.113.7:443", peer}};
}

class AtlasReadTest : public DesktopShellTest {
protected:
    // Each atlas test starts with a visible window, because reads are refused without one.
    AtlasReadTest() { window_ = installWindow(); }

    // A tunnel read answered with `bytes`, run to its answer.
    Answer readVpn(std::optional<std::string> bytes) {
        auto answer = invokeLater("readAtlasTraffic", R"({"source":"vpn"})");
        // The request is answered only if the read sent one; a refused read sends none.
        if (!vpn_->trafficRequests.empty()) vpn_->answerTraffic(std::move(bytes));
        loop_.runUntilIdle();
        return *answer;
    }
    Answer readDirect() {
        auto answer = invokeLater("readAtlasTraffic", R"({"source":"direct"})");
        probes_->runBackground();
        loop_.runUntilIdle();
        return *answer;
    }

    std::shared_ptr<Window> window_;
};

TEST_F(AtlasReadTest, ATunnelReadAnswersTheReplyOnTheMainLoop) {
    auto answer = invokeLater("readAtlasTraffic", R"({"source":"vpn","trace":true})");
    ASSERT_EQ(vpn_->trafficRequests.size(), 1u);
    vpn_->answerTraffic(snapshotText());
    // The reply is posted to the main loop and not answered inside the traffic callback.
    EXPECT_FALSE(answer->called);  // scheduled, not inline
    loop_.runUntilIdle();
    ASSERT_TRUE(answer->text);
    const auto reply = nlohmann::json::parse(*answer->text);
    EXPECT_EQ(reply["traffic"][0]["address"], "203.0.113.7");
    EXPECT_EQ(reply["unlocatedPackets"], 2);
    EXPECT_EQ(shell_->atlasSource(), AtlasSource::vpn);
}

TEST_F(AtlasReadTest, NoOrBadTunnelBytesAnswerNull) {
    expectText(readVpn(std::nullopt), "null");
    expectText(readVpn(std::string("{not json")), "null");
    // Text that does not parse, or parses but fails to produce a traffic reply, answers null like
    // missing bytes.
    expectText(readVpn(std::string(R"({"traffic":[]})")), "null");
}

TEST_F(AtlasReadTest, AHiddenOrMinimisedWindowRefusesAndStopsRecording) {
    const std::vector<std::pair<std::string, std::function<void()>>> hides = {
        {"hidden", [&] { window_->orderOut(); }},
        {"minimised", [&] { window_->miniaturize(); }},
    };
    for (const auto& [label, hide] : hides) {
        core_.showWindow();
        ASSERT_NE(readVpn(snapshotText()).text, "null") << label;
        const int stopsBefore = vpn_->stopMessages;
        hide();
        // Hiding the window also ends the recording and forgets the source.
        expectText(invoke("readAtlasTraffic", R"({"source":"vpn"})"), "null", label);
        EXPECT_TRUE(vpn_->trafficRequests.empty()) << label;
        EXPECT_EQ(vpn_->stopMessages, stopsBefore + 1) << label;  // the source was the tunnel
        EXPECT_EQ(shell_->atlasSource(), std::nullopt) << label;
    }
    // Shown again, the next read starts afresh.
    core_.showWindow();
    EXPECT_NE(readVpn(snapshotText()).text, "null");
    EXPECT_EQ(shell_->atlasSource(), AtlasSource::vpn);
}

TEST_F(AtlasReadTest, ReadsAreRefusedWhileClosingOrQuittingOrWithoutAWindow) {
    const std::vector<std::pair<std::string, std::function<void()>>> states = {
        {"closing", [&] { core_.setClosingWindow(true); }},
        {"quitting", [&] { core_.setQuitting(true); }},
        {"no window", [&] { window_.reset(); }},
    };
    for (const auto& [label, enter] : states) {
        enter();
        expectText(invoke("readAtlasTraffic", R"({"source":"vpn"})"), "null", label);
        expectText(invoke("readAtlasTraffic", R"({"source":"direct"})"), "null", label);
        EXPECT_TRUE(vpn_->trafficRequests.empty()) << label;
        EXPECT_TRUE(probes_->jobs.empty()) << label;
        // Both flags are cleared after each case; the last case drops the window and needs no
        // reset.
        core_.setClosingWindow(false);
        core_.setQuitting(false);
    }
}

TEST_F(AtlasReadTest, DirectWhileATunnelIsUpAnswersNull) {
    // With direct traffic unavailable, a direct read is refused before any sampling job is queued.
    vpn_->directAvailable = false;
    expectText(invoke("readAtlasTraffic", R"({"source":"direct"})"), "null");
    EXPECT_TRUE(probes_->jobs.empty());
}

TEST_F(AtlasReadTest, AStopBetweenReadAndReplyTurnsTheReplyIntoNull) {
    auto tunnel = invokeLater("readAtlasTraffic", R"({"source":"vpn"})");
    expectText(invoke("stopAtlasTraffic", "{}"), "null");
    EXPECT_EQ(vpn_->stopMessages, 1);
    vpn_->answerTraffic(snapshotText());
    loop_.runUntilIdle();
    // The stop came after the read was sent, so the late tunnel reply is discarded.
    expectText(*tunnel, "null");

    probes_->sampleAnswer = directSample(100);
    auto direct = invokeLater("readAtlasTraffic", R"({"source":"direct"})");
    expectText(invoke("stopAtlasTraffic", "{}"), "null");
    EXPECT_EQ(vpn_->stopMessages, 1);  // the direct source sends no message
    probes_->runBackground();
    loop_.runUntilIdle();
    expectText(*direct, "null");
    EXPECT_FALSE(shell_->atlasDirect().previous);  // the stale sample was not consumed
}

TEST_F(AtlasReadTest, AWindowHiddenBeforeTheReplyTurnsItIntoNull) {
    probes_->sampleAnswer = directSample(100);
    // The first direct read stores its sample as the baseline for later reads.
    ASSERT_NE(readDirect().text, "null");
    const auto baseline = shell_->atlasDirect().previous;
    ASSERT_TRUE(baseline);

    probes_->sampleAnswer = directSample(900);
    auto direct = invokeLater("readAtlasTraffic", R"({"source":"direct"})");
    probes_->runBackground();
    // The window is minimised after the background sample but before the loop consumes it.
    window_->miniaturize();
    loop_.runUntilIdle();
    expectText(*direct, "null");
    EXPECT_EQ(shell_->atlasDirect().previous, baseline);  // untouched by the stale read
    EXPECT_EQ(shell_->atlasSource(), AtlasSource::direct);  // only a read or a stop changes it
}

TEST_F(AtlasReadTest, DirectReadsSampleInTheBackgroundAndConsumeOnTheLoop) {
    probes_->sampleAnswer = directSample(100);
    auto first = invokeLater("readAtlasTraffic", R"({"source":"direct"})");
    // Sampling happens only when the background work runs, never in the call itself.
    EXPECT_EQ(probes_->samples, 0);
    probes_->runBackground();
    EXPECT_EQ(probes_->samples, 1);
    EXPECT_FALSE(first->called);
    // The sample becomes `previous` only when the loop consumes it.
    EXPECT_FALSE(shell_->atlasDirect().previous);
    loop_.runUntilIdle();
    ASSERT_TRUE(first->text);
    EXPECT_NE(*first->text, "null");
    EXPECT_EQ(shell_->atlasDirect().previous, directSample(100));
}

TEST_F(AtlasReadTest, SourceSwitchesStopAndSendTheStopMessageOnlyWhenLeavingTheTunnel) {
    probes_->sampleAnswer = directSample(100);
    ASSERT_NE(readVpn(snapshotText()).text, "null");
    EXPECT_EQ(vpn_->stopMessages, 0);
    ASSERT_NE(readDirect().text, "null");
    // Leaving the tunnel for direct sends exactly one stop message.
    EXPECT_EQ(vpn_->stopMessages, 1);
    EXPECT_EQ(shell_->atlasSource(), AtlasSource::direct);
    ASSERT_TRUE(shell_->atlasDirect().previous);
    ASSERT_NE(readVpn(snapshotText()).text, "null");
    EXPECT_EQ(vpn_->stopMessages, 1);  // leaving "direct" sends nothing
    EXPECT_FALSE(shell_->atlasDirect().previous);  // but forgets the sample
    EXPECT_EQ(shell_->atlasSource(), AtlasSource::vpn);
}

TEST_F(AtlasReadTest, AReadOvertakenByASourceSwitchAnswersNull) {
    // A tunnel read and then a direct read are issued before either reply arrives; the newer
    // direct source wins.
    auto tunnel = invokeLater("readAtlasTraffic", R"({"source":"vpn"})");
    probes_->sampleAnswer = directSample(100);
    auto direct = invokeLater("readAtlasTraffic", R"({"source":"direct"})");
    vpn_->answerTraffic(snapshotText());
    probes_->runBackground();
    loop_.runUntilIdle();
    expectText(*tunnel, "null");
    ASSERT_TRUE(direct->text);
    EXPECT_NE(*direct->text, "null");
}

TEST_F(AtlasReadTest, SourceTextOtherThanDirectReadsTheTunnel) {
    // Only the exact text "direct" selects direct reads; other case, other types, a missing key
    // and an array all read the tunnel.
    for (const char* json : {R"({"source":"DIRECT"})", R"({"source":"Direct"})", R"({"source":1})", "{}", "[]"}) {
        auto answer = invokeLater("readAtlasTraffic", json);
        EXPECT_EQ(vpn_->trafficRequests.size(), 1u) << json;
        vpn_->answerTraffic(std::nullopt);
        loop_.runUntilIdle();
        expectText(*answer, "null", json);
    }
    // None of these reads queued a direct sampling job.
    EXPECT_TRUE(probes_->jobs.empty());
}

}  // namespace
}  // namespace halvo::testing
