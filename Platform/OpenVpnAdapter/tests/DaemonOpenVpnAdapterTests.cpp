// The daemon adapter against a scripted stand-in for openvpn
// (FakeOpenVpnDaemon.cpp), on a virtual-clock loop: the stand-in and the
// up-helper are real processes, so the tests wait for their messages in
// real time, and move the clock only for the adapter's own timers.

#include "Platform/OpenVpnAdapter/DaemonOpenVpnAdapter.h"

#include "Platform/Foundation/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace halvo {
namespace {

using namespace std::chrono_literals;
using Event = OpenVpnAdapterEvent;

// Profile used by most tests; it has no auth-user-pass, so apply reports autologin for it, and the
// first test expects the daemon to receive it with each directive argument quoted and the inline
// <ca> block copied as it stands.
const std::string kProfile = "client\ndev tun\nremote 10.213.0.1 1194\n<ca>\nMIIB\n</ca>\n";

// Builds a configuration whose content is the profile text plus a terminating zero byte;
// tunPersist shows up as the trailing --persist-tun in the daemon's arguments, and the 5000 ms
// tick interval is why each 5 s advance of the virtual clock yields one clock tick.
OpenVpnAdapterConfiguration configurationFor(const std::string& profile) {
    OpenVpnAdapterConfiguration c;
    c.fileContent.assign(profile.begin(), profile.end());
    c.fileContent.push_back(0);
    c.tunPersist = true;
    c.clockTickIntervalMs = 5000;
    return c;
}

// One recorded delegate callback; fields that a type does not use keep their defaults. For
// settings callbacks an empty settings value is a teardown request, while a present one asks for
// the tunnel to be applied.
struct Callback {
    enum class Type { event, error, settings, tick } type;
    OpenVpnSessionId session = 0;
    Event event = Event::unknown;
    std::int64_t code = 0;
    bool fatal = false;
    std::optional<PacketTunnelNetworkSettings> settings;
};

// Logs every callback in arrival order and keeps settings completions unanswered in pending, so
// each test decides when, and with what result, the adapter's settings request completes; the
// adapter does not report connected or disconnected until that answer comes.
class RecordingDelegate final : public OpenVpnAdapterDelegate {
public:
    // Both the apply request and the teardown request land here; the completion is stored rather
    // than called, leaving the adapter waiting.
    void onAdapterNetworkSettings(OpenVpnAdapter&, OpenVpnSessionId session, std::optional<PacketTunnelNetworkSettings> settings,
                                  NetworkSettingsCompletion completion) override {
        log.push_back({Callback::Type::settings, session, Event::unknown, 0, false, settings});
        pending.push_back(std::move(completion));
    }
    // The optional text that comes with an event is not recorded; only session and event are
    // compared by the tests.
    void onAdapterEvent(OpenVpnAdapter&, OpenVpnSessionId session, OpenVpnAdapterEvent event,
                        std::optional<std::string>) override {
        log.push_back({Callback::Type::event, session, event, 0, false, std::nullopt});
    }
    // Only the code and whether the error is fatal are kept, which is all errors() compares.
    void onAdapterError(OpenVpnAdapter&, OpenVpnSessionId session, const OpenVpnAdapterError& error) override {
        log.push_back({Callback::Type::error, session, Event::unknown, error.code, error.isFatal(), std::nullopt});
    }
    void onAdapterClockTick(OpenVpnAdapter&, OpenVpnSessionId session) override {
        log.push_back({Callback::Type::tick, session, Event::unknown, 0, false, std::nullopt});
    }

    // Answers the oldest waiting settings request.
    void answer(std::optional<PlatformError> error = std::nullopt) {
        // A failed ASSERT here returns only from answer, not from the calling test, though the
        // test is still marked failed.
        ASSERT_FALSE(pending.empty());
        // The completion is taken out and erased before it runs, so pending is already consistent
        // should running it lead to another request being pushed.
        NetworkSettingsCompletion completion = std::move(pending.front());
        pending.erase(pending.begin());
        completion(std::move(error));
    }

    std::size_t count(Callback::Type type) const {
        return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const Callback& c) { return c.type == type; }));
    }
    bool sawEvent(Event e) const {
        return std::any_of(log.begin(), log.end(), [&](const Callback& c) { return c.type == Callback::Type::event && c.event == e; });
    }
    std::vector<Event> events() const {
        std::vector<Event> out;
        for (const Callback& c : log) {
            if (c.type == Callback::Type::event) out.push_back(c.event);
        }
        return out;
    }
    // Pairs of code and fatality, so one EXPECT_EQ checks both, e.g.
    // {{kOpenVpnNetworkSettingsFailure, true}} for a refused settings answer.
    std::vector<std::pair<std::int64_t, bool>> errors() const {
        std::vector<std::pair<std::int64_t, bool>> out;
        for (const Callback& c : log) {
            if (c.type == Callback::Type::error) out.emplace_back(c.code, c.fatal);
        }
        return out;
    }
    // Searches from the back so the newest settings request wins; the pointer is into log and
    // holds only until the next callback appends to it.
    const Callback* lastSettings() const {
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
            if (it->type == Callback::Type::settings) return &*it;
        }
        return nullptr;
    }

    std::vector<Callback> log;
    // Completions in request order; answer always completes the oldest one first.
    std::vector<NetworkSettingsCompletion> pending;
};

// Each test gets a fresh temporary directory holding a run folder for the adapter's runtime files
// and a record path the scripted daemon writes, all driven by a virtual-clock loop.
class DaemonOpenVpnAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so pattern holds the created path
        // afterwards.
        char pattern[] = "/tmp/halvo-daemon-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::create_directory(dir_ / "run");
        // The scripted daemon writes this file through a .tmp file and a rename, and appends one
        // line per start to the same path plus ".starts".
        record_ = (dir_ / "record").string();
    }

    // The adapter is released first, which stops its daemon and removes its session folder, before
    // the directory tree is deleted.
    void TearDown() override {
        adapter_.reset();
        std::filesystem::remove_all(dir_);
    }

    // An adapter whose "openvpn" plays `scenario`.
    void make(const std::string& scenario, std::shared_ptr<TunnelDeviceMirror> mirror = nullptr) {
        // Writes a per-scenario shell script that execs the scripted daemon with the scenario and
        // record path ahead of the adapter's own arguments, so those arguments start at position 3
        // in the daemon's argv.
        const auto program = dir_ / ("openvpn-" + scenario);
        {
            // The inner scope closes the stream, flushing the script to disk before its
            // permissions change and before anything executes it.
            std::ofstream script(program);
            script << "#!/bin/sh\nexec " << HALVO_FAKE_OPENVPN << " " << scenario << " " << record_ << " \"$@\"\n";
        }
        // owner_all gives the script owner read, write and execute, which exec needs.
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        DaemonOpenVpnAdapter::Options options;
        options.openvpnProgram = program.string();
        options.upHelperProgram = HALVO_OPENVPN_UP_HELPER;
        options.runtimeDirectory = (dir_ / "run").string();
        options.loop = &loop_;
        options.mirror = std::move(mirror);
        // A fixed wall clock at 1000 s after the epoch; the first test expects lastPacketReceived
        // to equal exactly this time.
        options.wallClock = [] { return std::chrono::system_clock::time_point(1000s); };
        adapter_ = DaemonOpenVpnAdapter::create(std::move(options));
        adapter_->setDelegate(delegate_);
        // Every test using make has an accepted profile before it calls connect.
        ASSERT_TRUE(adapter_->apply(configurationFor(kProfile)).ok());
    }

    // Runs the loop until done returns true, with a 20 s limit; false means the limit was reached
    // first.
    bool runUntil(const std::function<bool()>& done) { return loop_.runUntil(done, 20s); }

    // The first five lines whose key is one of the five known keys fill the map; every other line
    // is appended to the profile with its newline restored. The size cap keeps a profile line that
    // starts with, say, "args" from being read as a key once the five keys are in.
    std::map<std::string, std::string> record() const {
        std::ifstream in(record_);
        std::map<std::string, std::string> out;
        std::string line;
        std::string profile;
        while (std::getline(in, line)) {
            const auto space = line.find(' ');
            const std::string key = line.substr(0, space);
            if (out.size() < 5 && (key == "pid" || key == "folder" || key == "folder-mode" || key == "profile-mode" || key == "args")) {
                out[key] = line.substr(space + 1);
            } else {
                profile += line + "\n";
            }
        }
        out["profile"] = profile;
        return out;
    }

    // One line per daemon start; a missing file counts as zero starts.
    std::size_t daemonStarts() const {
        std::ifstream in(record_ + ".starts");
        std::size_t n = 0;
        std::string line;
        while (std::getline(in, line)) ++n;
        return n;
    }

    bool ended() const { return delegate_->sawEvent(Event::disconnected); }

    // Timers move only when the test advances this clock, while the daemon and up-helper processes
    // run in real time.
    MainLoop loop_{MainLoop::Mode::virtualClock};
    std::filesystem::path dir_;
    std::string record_;
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
    std::shared_ptr<DaemonOpenVpnAdapter> adapter_;
};

TEST_F(DaemonOpenVpnAdapterTest, ASessionFromStartToDisconnect) {
    make("connect");
    // No packet flow is passed, so this session runs without the device mirror.
    const OpenVpnSessionId id = adapter_->connect(nullptr);
    // The first settings request comes only after the daemon has run the up-helper.
    ASSERT_TRUE(runUntil([&] { return !delegate_->pending.empty(); }));

    // The daemon got the accepted profile privately and our flags after it.
    const auto r = record();
    // The scripted daemon records the permission bits in octal, so these read as 0700 for the
    // session folder and 0600 for the profile file.
    EXPECT_EQ(r.at("folder-mode"), "700");
    EXPECT_EQ(r.at("profile-mode"), "600");
    const std::string folder = r.at("folder");
    // rfind with position 0 is a starts-with check on the session folder's path.
    EXPECT_EQ(folder.rfind((dir_ / "run" / "halvo-openvpn-").string(), 0), 0u) << folder;
    EXPECT_EQ(r.at("args"), "--config " + folder + "/profile.ovpn --management " + folder +
                                "/management unix --management-client --management-hold --management-query-passwords "
                                "--auth-nocache --ifconfig-noexec --route-noexec --dev tun --disable-dco "
                                "--script-security 2 --up " HALVO_OPENVPN_UP_HELPER " " + folder + "/up --verb 3 --persist-tun");
    EXPECT_EQ(r.at("profile"), "client\ndev \"tun\"\nremote \"10.213.0.1\" \"1194\"\n<ca>\nMIIB\n</ca>\n");

    // WAIT and AUTH came before the settings; the push reply's
    // redirect-gateway made the default route.
    EXPECT_EQ(delegate_->events(), (std::vector<Event>{Event::wait, Event::connecting}));
    // Values below come from the up variables the scripted daemon passes: trusted_ip gives the
    // remote address, ifconfig_local the address, route_*_1 the first route, foreign_option_1 the
    // DNS server and tun_mtu the MTU.
    const Callback* request = delegate_->lastSettings();
    ASSERT_TRUE(request && request->settings);
    EXPECT_EQ(request->session, id);
    const PacketTunnelNetworkSettings& settings = *request->settings;
    EXPECT_EQ(settings.tunnelRemoteAddress, "10.213.0.1");
    EXPECT_EQ(settings.ipv4Settings->addresses, std::vector<std::string>{"10.214.0.2"});
    EXPECT_EQ(settings.ipv4Settings->includedRoutes,
              (std::vector<IPv4Route>{{"203.0.113.0", "255.255.255.0", "10.214.0.1"}, IPv4Route::defaultRoute()}));
    // The server's own address is excluded as a /32 route with no gateway.
    EXPECT_EQ(settings.ipv4Settings->excludedRoutes, (std::vector<IPv4Route>{{"10.213.0.1", "255.255.255.255", std::nullopt}}));
    EXPECT_EQ(settings.dnsSettings->servers, std::vector<std::string>{"10.214.0.1"});
    EXPECT_EQ(settings.mtu, 1500);
    EXPECT_FALSE(delegate_->sawEvent(Event::connected));  // the daemon waits for the delegate

    // Answering lets the up-helper exit with success, after which the daemon reports CONNECTED and
    // BYTECOUNT 2533,2319, the values checked below.
    delegate_->answer();
    ASSERT_TRUE(runUntil([&] { return adapter_->transportStatistics().bytesIn == 2533; }));
    EXPECT_TRUE(delegate_->sawEvent(Event::connected));
    const auto transport = adapter_->transportStatistics();
    EXPECT_EQ(transport.bytesOut, 2319);
    // BYTECOUNT carries only byte totals, so packet counts stay at zero.
    EXPECT_EQ(transport.packetsIn, 0);
    EXPECT_EQ(transport.lastPacketReceived, std::chrono::system_clock::time_point(1000s));

    // Clock ticks from the adapter's own timer.
    loop_.advance(5s);
    EXPECT_EQ(delegate_->count(Callback::Type::tick), 1u);
    loop_.advance(5s);
    EXPECT_EQ(delegate_->count(Callback::Type::tick), 2u);

    // The teardown request, with empty settings, comes before disconnected is reported.
    adapter_->disconnect();
    ASSERT_TRUE(runUntil([&] { return !delegate_->pending.empty(); }));
    ASSERT_NE(delegate_->lastSettings(), nullptr);
    EXPECT_FALSE(delegate_->lastSettings()->settings);  // torn down before the end is reported
    EXPECT_FALSE(ended());
    delegate_->answer();
    ASSERT_TRUE(runUntil([&] { return ended(); }));
    EXPECT_TRUE(delegate_->errors().empty());
    EXPECT_FALSE(std::filesystem::exists(folder));
    for (const Callback& c : delegate_->log) EXPECT_EQ(c.session, id);
    EXPECT_EQ(delegate_->events().back(), Event::disconnected);

    loop_.advance(10s);
    EXPECT_EQ(delegate_->count(Callback::Type::tick), 2u);  // no ticks once ended
}

// After the reconnect the daemon reports 0,54 and then 300,400; the expected totals 2533+300 and
// 2319+400 show that a later count within a connection replaces an earlier one and is added to the
// totals from before the reconnect.
TEST_F(DaemonOpenVpnAdapterTest, ReconnectionsAreReportedAndByteCountsKeepGrowing) {
    make("reconnect");
    adapter_->connect(nullptr);
    ASSERT_TRUE(runUntil([&] { return !delegate_->pending.empty(); }));
    delegate_->answer();
    ASSERT_TRUE(runUntil([&] { return adapter_->transportStatistics().bytesIn == 2533 + 300; }));
    EXPECT_EQ(adapter_->transportStatistics().bytesOut, 2319 + 400);
    EXPECT_EQ(delegate_->events(),
              (std::vector<Event>{Event::wait, Event::connecting, Event::connected, Event::reconnecting, Event::wait,
                                  Event::connected}));
}

// Three disconnect calls, two of them from another thread, must still yield one teardown, one
// disconnected event and no error.
TEST_F(DaemonOpenVpnAdapterTest, DisconnectIsIdempotentFromAnyThread) {
    make("connect");
    adapter_->connect(nullptr);
    ASSERT_TRUE(runUntil([&] { return !delegate_->pending.empty(); }));
    delegate_->answer();
    ASSERT_TRUE(runUntil([&] { return delegate_->sawEvent(Event::connected); }));
    std::thread other([&] {
        adapter_->disconnect();
        adapter_->disconnect();
    });
    other.join();
    adapter_->disconnect();
    ASSERT_TRUE(runUntil([&] { return !delegate_->pending.empty(); }));
    delegate_->answer();
    ASSERT_TRUE(runUntil([&] { return ended(); }));
    loop_.advance(10s);
    // The predicate is never true, so this simply lets the loop run for 200 ms to catch any late,
    // duplicate callbacks; the false result is ignored.
    loop_.runUntil([] { return false; }, 200ms);
    const auto events = delegate_->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), Event::disconnected), 1);
    EXPECT_TRUE(delegate_->errors().empty());
}

TEST_F(DaemonOpenVpnAdapterTest, RefusedSettingsFailTheSession) {
    make("connect");
    adapter_->connect(nullptr);
    ASSERT_TRUE(runUntil([&] { return !delegate_->pending.empty(); }));
    // Any error answer makes the up-helper fail, and the daemon then exits on its fatal error
    // path.
    delegate_->answer(PlatformError{"Host", 5, "no route"});
    // The helper tells the daemon, which gives up; what may have been
    // applied is torn down.
    ASSERT_TRUE(runUntil([&] { return !delegate_->pending.empty(); }));
    EXPECT_FALSE(delegate_->lastSettings()->settings);
    delegate_->answer();
    ASSERT_TRUE(runUntil([&] { return ended(); }));
    EXPECT_EQ(delegate_->errors(), (std::vector<std::pair<std::int64_t, bool>>{{kOpenVpnNetworkSettingsFailure, true}}));
    EXPECT_FALSE(delegate_->sawEvent(Event::connected));
}

TEST_F(DaemonOpenVpnAdapterTest, SettingsNotAppliedInTimeFailTheSessionAndALateAnswerIsIgnored) {
    make("connect");
    adapter_->connect(nullptr);
    ASSERT_TRUE(runUntil([&] { return !delegate_->pending.empty(); }));
    // The completion is kept aside and pending is emptied, so the next pending entry can only be
    // the teardown request made after the timeout.
    NetworkSettingsCompletion late = std::move(delegate_->pending.front());
    delegate_->pending.clear();
    // The settings deadline is 30 s: at 29 s there is no error yet, and one more second brings the
    // fatal failure.
    loop_.advance(29s);
    EXPECT_TRUE(delegate_->errors().empty());
    loop_.advance(1s);
    EXPECT_EQ(delegate_->errors(), (std::vector<std::pair<std::int64_t, bool>>{{kOpenVpnNetworkSettingsFailure, true}}));
    ASSERT_TRUE(runUntil([&] { return !delegate_->pending.empty(); }));  // the teardown
    // Completing the timed-out request now must neither report connected nor add a second error.
    late(std::nullopt);
    loop_.runUntilIdle();
    delegate_->answer();
    ASSERT_TRUE(runUntil([&] { return ended(); }));
    EXPECT_FALSE(delegate_->sawEvent(Event::connected));
    EXPECT_EQ(delegate_->errors().size(), 1u);
}

struct FailureCase {
    const char* scenario;
    std::int64_t code;
};

// Parameterized over daemon scenarios that end before any settings are requested.
class DaemonOpenVpnAdapterFailureTest : public DaemonOpenVpnAdapterTest, public ::testing::WithParamInterface<FailureCase> {};

// A session that fails before its tunnel is up: one fatal error, then
// DISCONNECTED, with nothing to tear down.
TEST_P(DaemonOpenVpnAdapterFailureTest, ReportsOneFatalErrorThenTheEnd) {
    make(GetParam().scenario);
    adapter_->connect(nullptr);
    ASSERT_TRUE(runUntil([&] { return ended(); }));
    EXPECT_EQ(delegate_->errors(), (std::vector<std::pair<std::int64_t, bool>>{{GetParam().code, true}}));
    EXPECT_EQ(delegate_->count(Callback::Type::settings), 0u);
    EXPECT_EQ(delegate_->events().back(), Event::disconnected);
    // The session folder is removed even though no tunnel was ever set up.
    EXPECT_FALSE(std::filesystem::exists(record().at("folder")));
}

// Scenarios: fatal sends a FATAL line, password asks for credentials that connect(nullptr) cannot
// supply, crash exits with no message after hold release, auth_failure reports an auth-failure
// EXITING state, and stray_up runs its up command from a grandchild. The name generator uses each
// scenario as the test name, so scenario names here must consist only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Daemon, DaemonOpenVpnAdapterFailureTest,
                         ::testing::Values(FailureCase{"fatal", kDaemonFatal},
                                           FailureCase{"password", kOpenVpnCredentialsFailure},
                                           FailureCase{"crash", kOpenVpnUnknownSessionError},
                                           FailureCase{"auth_failure", kDaemonAuthenticationFailed},
                                           // An up command that is not our daemon's child is turned away.
                                           FailureCase{"stray_up", kOpenVpnUnknownSessionError}),
                         [](const auto& info) { return std::string(info.param.scenario); });

// The daemon acknowledges the management stop request but keeps running and ignores SIGTERM, so
// only SIGKILL ends it.
TEST_F(DaemonOpenVpnAdapterTest, ADaemonThatWillNotStopIsTerminatedThenKilled) {
    make("refuse-term");
    adapter_->connect(nullptr);
    ASSERT_TRUE(runUntil([&] { return !delegate_->pending.empty(); }));
    delegate_->answer();
    ASSERT_TRUE(runUntil([&] { return delegate_->sawEvent(Event::connected); }));
    adapter_->disconnect();
    // 300 ms of real running with no teardown shows the management request alone did not stop the
    // daemon.
    EXPECT_FALSE(loop_.runUntil([&] { return !delegate_->pending.empty(); }, 300ms));
    loop_.advance(2s);  // SIGTERM, ignored as well
    EXPECT_FALSE(loop_.runUntil([&] { return !delegate_->pending.empty(); }, 300ms));
    // Together with the earlier 2 s, this reaches 5 s after disconnect, when SIGKILL is sent.
    loop_.advance(3s);  // SIGKILL
    ASSERT_TRUE(runUntil([&] { return !delegate_->pending.empty(); }));
    delegate_->answer();
    ASSERT_TRUE(runUntil([&] { return ended(); }));
    EXPECT_TRUE(delegate_->errors().empty());  // the end was asked for
}

TEST_F(DaemonOpenVpnAdapterTest, ADaemonThatNeverOpensManagementIsGivenUp) {
    // This scenario never connects to the management socket, so the session can only end through
    // the adapter's timeout.
    make("silent");
    adapter_->connect(nullptr);
    loop_.runUntilIdle();  // starts the session
    // The stand-in's start is no event of the loop's: look for its record.
    for (int i = 0; i < 1000 && !std::filesystem::exists(record_); ++i) std::this_thread::sleep_for(10ms);
    // The wait above polls up to 1000 times at 10 ms, about 10 s of real time, before the clock is
    // advanced.
    ASSERT_TRUE(std::filesystem::exists(record_));
    // 10 s without a management connection ends the session with kDaemonManagementFailure.
    loop_.advance(10s);
    ASSERT_TRUE(runUntil([&] { return ended(); }));
    EXPECT_EQ(delegate_->errors(), (std::vector<std::pair<std::int64_t, bool>>{{kDaemonManagementFailure, true}}));
}

TEST_F(DaemonOpenVpnAdapterTest, SessionsRunOneAtATimeAndDisconnectEndsThemAll) {
    make("connect");
    const OpenVpnSessionId first = adapter_->connect(nullptr);
    // The second session is queued behind the first, and its id is larger than the first's.
    const OpenVpnSessionId second = adapter_->connect(nullptr);
    EXPECT_LT(first, second);
    ASSERT_TRUE(runUntil([&] { return !delegate_->pending.empty(); }));
    adapter_->disconnect();  // while the daemon waits for its up-helper
    // Two requests are now pending: the first session's apply request and the teardown that
    // follows the disconnect.
    ASSERT_TRUE(runUntil([&] { return delegate_->pending.size() == 2; }));  // the teardown
    delegate_->answer();
    delegate_->answer();
    ASSERT_TRUE(runUntil([&] {
        const auto events = delegate_->events();
        return std::count(events.begin(), events.end(), Event::disconnected) == 2;
    }));
    std::vector<OpenVpnSessionId> ends;
    for (const Callback& c : delegate_->log) {
        if (c.type == Callback::Type::event && c.event == Event::disconnected) ends.push_back(c.session);
    }
    // Both sessions end in the order they were started, and the single count of starts below shows
    // the queued one never launched a daemon.
    EXPECT_EQ(ends, (std::vector<OpenVpnSessionId>{first, second}));
    EXPECT_EQ(daemonStarts(), 1u);  // the second never started
    EXPECT_TRUE(delegate_->errors().empty());
}

TEST_F(DaemonOpenVpnAdapterTest, ApplyEvaluatesTheProfile) {
    make("connect");
    // The up directive is refused, and lastRefusal names it.
    auto refused = adapter_->apply(configurationFor("client\nremote host 1194\nup /bin/touch /tmp/x\n"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, kOpenVpnConfigurationFailure);
    ASSERT_TRUE(adapter_->lastRefusal());
    EXPECT_EQ(adapter_->lastRefusal()->directive, "up");

    // A profile with auth-user-pass is accepted but is not autologin, and a successful apply
    // clears the previous refusal.
    auto credentials = adapter_->apply(configurationFor("client\nremote host 1194\nauth-user-pass\n"));
    ASSERT_TRUE(credentials.ok());
    EXPECT_FALSE(credentials->autologin);
    EXPECT_FALSE(adapter_->lastRefusal());
    auto plain = adapter_->apply(configurationFor(kProfile));
    ASSERT_TRUE(plain.ok());
    EXPECT_TRUE(plain->autologin);
}

// The adapter has no program paths set here; connect fails with a configuration error because the
// refused apply replaced the earlier accepted profile.
TEST_F(DaemonOpenVpnAdapterTest, ConnectAfterARefusedProfileFails) {
    DaemonOpenVpnAdapter::Options options;
    options.loop = &loop_;
    adapter_ = DaemonOpenVpnAdapter::create(std::move(options));
    adapter_->setDelegate(delegate_);
    ASSERT_TRUE(adapter_->apply(configurationFor(kProfile)).ok());
    ASSERT_FALSE(adapter_->apply(configurationFor("plugin /x.so\n")).ok());
    adapter_->connect(nullptr);
    ASSERT_TRUE(runUntil([&] { return ended(); }));
    EXPECT_EQ(delegate_->errors(), (std::vector<std::pair<std::int64_t, bool>>{{kOpenVpnConfigurationFailure, true}}));
}

TEST_F(DaemonOpenVpnAdapterTest, ADaemonThatCannotStartFailsTheSession) {
    DaemonOpenVpnAdapter::Options options;
    // Points at a file that does not exist, so starting the daemon fails.
    options.openvpnProgram = (dir_ / "missing-openvpn").string();
    options.upHelperProgram = HALVO_OPENVPN_UP_HELPER;
    options.runtimeDirectory = (dir_ / "run").string();
    options.loop = &loop_;
    adapter_ = DaemonOpenVpnAdapter::create(std::move(options));
    adapter_->setDelegate(delegate_);
    ASSERT_TRUE(adapter_->apply(configurationFor(kProfile)).ok());
    adapter_->connect(nullptr);
    ASSERT_TRUE(runUntil([&] { return ended(); }));
    EXPECT_EQ(delegate_->errors(), (std::vector<std::pair<std::int64_t, bool>>{{kDaemonNotStarted, true}}));
    // Even after a failed start, the run folder is left empty.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "run"));  // nothing left behind
}

// Releasing the adapter must end and reap the daemon at once: the pid's /proc entry is gone right
// after reset, and the session folder is removed too.
TEST_F(DaemonOpenVpnAdapterTest, ReleasingTheAdapterKillsAndReapsTheDaemon) {
    make("connect");
    adapter_->connect(nullptr);
    ASSERT_TRUE(runUntil([&] { return !delegate_->pending.empty(); }));
    const auto r = record();
    const std::string pid = r.at("pid");
    ASSERT_TRUE(std::filesystem::exists("/proc/" + pid));
    // The log size is noted so the check below can show that no callback comes after the release.
    const std::size_t before = delegate_->log.size();
    adapter_.reset();
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid));
    EXPECT_FALSE(std::filesystem::exists(r.at("folder")));
    delegate_->answer();  // a completion after the adapter is gone is harmless
    loop_.runUntilIdle();
    EXPECT_EQ(delegate_->log.size(), before);
}

// ---- with the device mirror (needs CAP_NET_RAW for the packet socket) -----

// Counts what passes between the adapter and the mirror, as the tap would.
class CountingFlow final : public PacketFlow {
public:
    explicit CountingFlow(std::shared_ptr<PacketFlow> inner) : inner_(std::move(inner)) {}
    void readPackets(ReadCompletion completion) override {
        // The lambda captures this, so the flow has to outlive every read it has started; each
        // completion counts its batch before passing it on unchanged.
        inner_->readPackets([this, completion = std::move(completion)](std::span<const PacketBytes> p, std::span<const PacketProtocol> f) {
            sent += p.size();
            completion(p, f);
        });
    }
    bool writePackets(std::span<const PacketBytes> p, std::span<const PacketProtocol> f) override {
        received += p.size();
        // Passes on the mirror's result, so counting never changes what the adapter sees.
        return inner_->writePackets(p, f);
    }
    std::atomic<std::size_t> sent{0};
    std::atomic<std::size_t> received{0};

private:
    std::shared_ptr<PacketFlow> inner_;
};

TEST_F(DaemonOpenVpnAdapterTest, TheDevicesPacketsReachTheFlowThroughTheMirror) {
    // The mirror opens a packet socket, which needs CAP_NET_RAW; the test checks for root.
    if (::geteuid() != 0) GTEST_SKIP() << "packet sockets need root (CAP_NET_RAW)";
    auto mirror = std::make_shared<TunnelDeviceMirror>();
    auto flow = std::make_shared<CountingFlow>(mirror);
    // The scripted daemon gives "lo" as the device to the up command, so the mirror attaches to
    // loopback.
    make("connect", mirror);  // the stand-in names "lo" as its device
    adapter_->connect(flow);
    ASSERT_TRUE(runUntil([&] { return !delegate_->pending.empty(); }));
    ASSERT_TRUE(mirror->device());
    EXPECT_EQ(mirror->device()->name, "lo");
    EXPECT_EQ(mirror->device()->index, 1);
    delegate_->answer();
    ASSERT_TRUE(runUntil([&] { return delegate_->sawEvent(Event::connected); }));

    // One datagram over loopback: the device sends it and receives it.
    UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Binding to port 0 lets the kernel pick a free port; getsockname below reads that port back
    // into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const auto before = adapter_->interfaceStatistics();
    UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // On loopback the datagram is both sent and received by the device, so packets should reach
    // the flow in both directions and the interface counters below should grow.
    ASSERT_EQ(::sendto(sender.get(), "atlas", 5, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 5);
    ASSERT_TRUE(runUntil([&] { return flow->sent >= 1 && flow->received >= 1; }));
    const auto after = adapter_->interfaceStatistics();
    EXPECT_GT(after.packetsOut, before.packetsOut);
    EXPECT_GT(after.bytesIn, before.bytesIn);

    adapter_->disconnect();
    ASSERT_TRUE(runUntil([&] { return !delegate_->pending.empty(); }));
    // The mirror has let go of the device by the time the teardown request arrives.
    EXPECT_FALSE(mirror->device());  // gone with the daemon
    delegate_->answer();
    ASSERT_TRUE(runUntil([&] { return ended(); }));
    EXPECT_TRUE(delegate_->errors().empty());
}

}  // namespace
}  // namespace halvo
