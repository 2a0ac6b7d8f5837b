// The application's side of the extension process against a stand-in
// extension (ProbeExtension): how the child is started, what it inherits,
// and how the session treats an extension that misbehaves. The real
// extension is exercised by the tunnel's process tests.

#include "Platform/NetworkExtension/ExtensionProcessSession.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/NetworkExtension/ExtensionProcessTunnelService.h"
#include "Platform/NetworkExtension/TunnelConfigurationStore.h"
#include "Platform/NetworkExtension/VpnError.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

// Each test gets its own temporary directory, named by process id and test name, holding the
// probe's bundle path and the report file it writes. SetUp removes the directory first so no files
// from an earlier run with the same name remain.
class ExtensionProcessSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("halvo-extension-process-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // The session is dropped first and the loop drained after, so anything still queued on the
        // loop runs while the directory exists.
        session_.reset();
        loop.runUntilIdle();
        std::filesystem::remove_all(dir_);
    }

    // Starts the probe program by default, and tells it through the environment which behaviour to
    // play and where to write its report. Each call replaces session_, so a loop over cases gets a
    // fresh session each time.
    ExtensionProcessSession& session(const std::string& mode, std::filesystem::path program = HALVO_PROBE_EXTENSION) {
        ExtensionProcessSession::Options options;
        options.launch.executable = std::move(program);
        options.launch.bundle = dir_ / "Probe.appex";
        options.launch.environment = {{"HALVO_PROBE_MODE", mode},
                                      {"HALVO_PROBE_REPORT", (dir_ / "report.json").string()}};
        options.loop = &loop;
        options.exitGrace = 1s;
        session_ = ExtensionProcessSession::make(std::move(options));
        return *session_;
    }
    // Some conditions (a file the child writes) wake no loop: look again often.
    bool waitFor(const std::function<bool()>& done) {
        // The deadline is on the real steady clock, not on the loop's virtual clock, because the
        // child process works in real time. Each runUntil waits at most 10 ms before the condition
        // is checked again.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            loop.runUntil(done, 10ms);
        }
        return true;
    }

    static ProviderStartOptions options() {
        ProviderStartOptions o;
        o.emplace("serverId", StartOptionValue::text("de-1"));
        return o;
    }

    // Timer-driven steps run with loop.advance, so timeouts such as the stop timeout are reached
    // without real waiting.
    MainLoop loop{MainLoop::Mode::virtualClock};
    std::filesystem::path dir_;
    std::shared_ptr<ExtensionProcessSession> session_;
};

TEST_F(ExtensionProcessSessionTest, ExtensionInheritsOnlyItsControlSocketAndDiesWithUs) {
    // A descriptor of ours without close-on-exec must not reach the child.
    UniqueFd leaky(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaky.valid());
    auto& tunnel = session("deaf");
    ASSERT_TRUE(tunnel.startTunnel(options()).ok());
    const auto report = dir_ / "report.json";
    // The probe writes its report once started. Nothing wakes the loop when the file appears,
    // hence the polling wait.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(report); }));
    auto seen = nlohmann::json::parse(std::ifstream(report));
    // Only the three standard descriptors and the control socket on 3 may be open in the child.
    // The leaky descriptor must not be among them.
    EXPECT_EQ(seen["fds"], nlohmann::json({0, 1, 2, 3}));
    EXPECT_EQ(seen["stdin"], "/dev/null");
    EXPECT_EQ(seen["stdout"], "/dev/null");
    EXPECT_EQ(seen["controlFd"], "3");
    // The child asked for SIGKILL as its parent-death signal, so it ends when this process does.
    EXPECT_EQ(seen["pdeathsig"], SIGKILL);
    EXPECT_EQ(seen["bundle"], (dir_ / "Probe.appex").string());
}

TEST_F(ExtensionProcessSessionTest, StatusFollowsWhatTheExtensionReports) {
    auto& tunnel = session("steps");
    ASSERT_TRUE(tunnel.startTunnel(options()).ok());
    // Connecting right after the start returns, before the extension has said anything.
    EXPECT_EQ(tunnel.status(), VpnStatus::connecting);
    // Each message makes the stand-in report its next step.
    const struct {
        const char* reported;
        VpnStatus expected;
    } steps[] = {
        {"start done", VpnStatus::connected},
        {"reasserting", VpnStatus::reasserting},
        {"reasserting over", VpnStatus::connected},
        {"cancel", VpnStatus::disconnecting},
        {"stop done after the cancel", VpnStatus::disconnected},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].reported);
        // The first step comes from the start itself. Each later step needs one message to make
        // the probe report it.
        if (i > 0) {
            ASSERT_TRUE(tunnel.sendProviderMessage({'n'}, nullptr).ok());
        }
        ASSERT_TRUE(waitFor([&] { return tunnel.status() == steps[i].expected; }));
    }
    // After the stop completes, the error carried by the cancel is still kept.
    ASSERT_TRUE(tunnel.lastError().has_value());
    EXPECT_EQ(tunnel.lastError()->code, 7) << "the cancel's error is kept";
    // The numeric value of reasserting is pinned to 4.
    EXPECT_EQ(numericValue(VpnStatus::reasserting), 4);
}

TEST_F(ExtensionProcessSessionTest, AnExtensionLostWhileTheTunnelIsUpFailsTheTunnelUntilAStop) {
    auto& tunnel = session("steps");
    ASSERT_TRUE(tunnel.startTunnel(options()).ok());
    ASSERT_TRUE(waitFor([&] { return tunnel.status() == VpnStatus::connected; }));
    const auto pid = tunnel.processID();
    ASSERT_TRUE(pid.has_value());
    // A kill nobody asked for through the session, so the end counts as a failure, not as a
    // disconnect.
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    // Not a disconnect anyone asked for.
    ASSERT_TRUE(waitFor([&] { return tunnel.status() == VpnStatus::failed; }));
    ASSERT_TRUE(tunnel.lastError().has_value());
    EXPECT_EQ(tunnel.lastError()->code, kExtensionProcessFailure);
    // Failed is not left behind by time passing. It stays until a stop.
    loop.advance(10s);
    EXPECT_EQ(tunnel.status(), VpnStatus::failed);
    // The person's stop acknowledges it; a start after a failure is taken.
    tunnel.stopTunnel();
    // A stop from failed reaches disconnected at once, since no extension is left to answer.
    EXPECT_EQ(tunnel.status(), VpnStatus::disconnected);
    ASSERT_TRUE(tunnel.startTunnel(options()).ok());
    EXPECT_EQ(tunnel.status(), VpnStatus::connecting);
}

TEST_F(ExtensionProcessSessionTest, StopWithoutAnAnswerKillsTheExtensionAfterTheTimeout) {
    auto& tunnel = session("deaf");
    ASSERT_TRUE(tunnel.startTunnel(options()).ok());
    int replies = 0;
    // Starts out non-empty, so the nullopt seen at the end proves the handler really ran with no
    // data.
    std::optional<MessageData> reply = MessageData{1};
    ASSERT_TRUE(tunnel.sendProviderMessage({'x'}, [&](std::optional<MessageData> data) {
        ++replies;
        reply = std::move(data);
    }).ok());
    tunnel.stopTunnel();
    // The deaf probe never answers, so the session stays in disconnecting.
    EXPECT_EQ(tunnel.status(), VpnStatus::disconnecting);
    const auto pid = tunnel.processID();
    ASSERT_TRUE(pid.has_value());

    // One millisecond short of the timeout: still waiting, and no reply handler has run.
    loop.advance(ExtensionProcessSession::kStopAnswerTimeout - 1ms);
    EXPECT_EQ(tunnel.status(), VpnStatus::disconnecting);
    EXPECT_EQ(replies, 0);
    // At the timeout the session gives up, reports disconnected, and answers the pending reply
    // once with no data.
    loop.advance(1ms);
    EXPECT_EQ(tunnel.status(), VpnStatus::disconnected);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(reply, std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !tunnel.processID(); })) << "the killed extension is reaped";
    // Signal 0 only checks that the process exists, so this kill fails once the child has been
    // reaped.
    EXPECT_NE(::kill(*pid, 0), 0);
    // Later time must not call the handler a second time.
    loop.advance(10s);
    EXPECT_EQ(replies, 1);
}

TEST_F(ExtensionProcessSessionTest, MisbehavingExtensionIsDroppedAndKilled) {
    struct Case {
        const char* mode;
        int code;
    };
    // Each mode is a probe that breaks the channel in one way, with the error code the session
    // must report for it.
    const Case cases[] = {
        {"garbage", kExtensionFrameTooLarge},
        {"unsolicited", kExtensionProtocolViolation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto& tunnel = session(c.mode);
        ASSERT_TRUE(tunnel.startTunnel(options()).ok());
        // Taken before the child is reaped, so the kill check below still has the pid.
        const auto pid = tunnel.processID();
        ASSERT_TRUE(waitFor([&] { return tunnel.status() == VpnStatus::disconnected; }));
        ASSERT_TRUE(tunnel.lastError().has_value());
        EXPECT_EQ(tunnel.lastError()->domain, kExtensionChannelErrorDomain);
        EXPECT_EQ(tunnel.lastError()->code, c.code);
        ASSERT_TRUE(waitFor([&] { return !tunnel.processID(); }));
        EXPECT_NE(::kill(*pid, 0), 0);
    }
}

TEST_F(ExtensionProcessSessionTest, ExtensionThatCannotRunRefusesTheStart) {
    const auto notExecutable = dir_ / "plain-file";
    std::ofstream(notExecutable) << "data";
    const auto badFormat = dir_ / "bad-format";
    // The literal is split after \x7f because E is a hex digit, and "\x7fELF" would read as one
    // escape.
    std::ofstream(badFormat) << "\x7f" "ELF garbage";
    // Made executable, so starting it fails on its format and not on permissions.
    std::filesystem::permissions(badFormat, std::filesystem::perms::owner_all);
    for (const auto& program : {dir_ / "missing", notExecutable, badFormat}) {
        SCOPED_TRACE(program.string());
        auto& tunnel = session("deaf", program);
        auto started = tunnel.startTunnel(options());
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().domain, kVpnErrorDomain);
        EXPECT_EQ(started.error().code, static_cast<int>(VpnErrorCode::connectionFailed));
        EXPECT_EQ(tunnel.status(), VpnStatus::disconnected);
        EXPECT_FALSE(tunnel.processID().has_value());
        // A send with no running extension is refused, and its handler is never called.
        EXPECT_FALSE(tunnel.sendProviderMessage({'x'}, [](auto) { FAIL() << "not called on a refused send"; }).ok());
    }
}

TEST_F(ExtensionProcessSessionTest, BusyTunnelRefusesASecondStartAndStopIsIgnoredWhenIdle) {
    auto& tunnel = session("deaf");
    // A stop while idle changes nothing and starts no child.
    tunnel.stopTunnel();
    EXPECT_EQ(tunnel.status(), VpnStatus::disconnected);
    EXPECT_FALSE(tunnel.processID().has_value()) << "a stop alone starts nothing";
    ASSERT_TRUE(tunnel.startTunnel(options()).ok());
    auto again = tunnel.startTunnel(options());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code, static_cast<int>(VpnErrorCode::connectionFailed));
}

TEST_F(ExtensionProcessSessionTest, EveryWaitingReplyIsAnsweredOnceWithoutDataWhenTheExtensionEnds) {
    auto& tunnel = session("deaf");
    ASSERT_TRUE(tunnel.startTunnel(options()).ok());
    EXPECT_FALSE(tunnel.startTunnel(options()).ok()) << "a busy tunnel refuses a second start";

    std::vector<std::optional<MessageData>> replies;
    for (std::uint8_t message : {'a', 'b'}) {
        ASSERT_TRUE(tunnel.sendProviderMessage({message}, [&](std::optional<MessageData> reply) {
            replies.push_back(std::move(reply));
        }).ok());
    }
    // A null handler adds nothing to the pending count, so two replies are waited for, not three.
    ASSERT_TRUE(tunnel.sendProviderMessage({'c'}, nullptr).ok()) << "a message may expect no reply";
    EXPECT_EQ(tunnel.pendingReplyCount(), 2u);
    // The deaf probe never replies, so running the loop dry leaves both handlers waiting.
    loop.runUntilIdle();
    EXPECT_TRUE(replies.empty()) << "the extension has not answered";

    const auto pid = tunnel.processID();
    ASSERT_TRUE(pid.has_value());
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    // Killing the child must answer every waiting handler, each once, with no data.
    ASSERT_TRUE(waitFor([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies, (std::vector<std::optional<MessageData>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(tunnel.status(), VpnStatus::disconnected);
    EXPECT_EQ(tunnel.pendingReplyCount(), 0u);
    ASSERT_TRUE(waitFor([&] { return !tunnel.processID(); }));
    loop.advance(10s);
    EXPECT_EQ(replies.size(), 2u) << "each handler is called once";
}

// ---- finding the extension in the application bundle -----------------------------

class ExtensionLookupTest : public ExtensionProcessSessionTest {
protected:
    // A bundle at `path` holding `identifier` and, when asked, the program.
    static void makeExtension(const std::filesystem::path& path, const std::string& identifier, bool program = true) {
        // makeExtension writes an Info.json holding the bundle identifier. When program is true,
        // it also copies the probe in as the extension's executable.
        std::filesystem::create_directories(path);
        std::ofstream(path / "Info.json") << nlohmann::json{{"CFBundleIdentifier", identifier}}.dump();
        if (program) {
            std::filesystem::copy_file(HALVO_PROBE_EXTENSION, path / kTunnelExtensionExecutable,
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
};

TEST_F(ExtensionLookupTest, ServiceRunsOnlyTheShippedExtensionOfTheNamedProvider) {
    const auto app = dir_ / "HalvoVPN.app";
    const auto plugIn = app / "PlugIns" / "PacketTunnel.appex";
    // A system-extension location inside the same application, used to check that it is preferred
    // over the plug-in.
    const auto system = app / "Contents/Library/SystemExtensions/com.example.vpn.Tunnel.systemextension";
    makeExtension(plugIn, "com.example.vpn.Tunnel");
    ExtensionProcessTunnelService service(Bundle(app), {});

    EXPECT_EQ(service.extensionBundlePath("com.example.vpn.Tunnel"), plugIn);
    makeExtension(system, "com.example.vpn.Tunnel");
    EXPECT_EQ(service.extensionBundlePath("com.example.vpn.Tunnel"), system) << "the system extension comes first";

    EXPECT_EQ(service.extensionBundlePath("com.other.Tunnel"), std::nullopt) << "identifier must match";
    // Identifiers that are empty, are dot paths, or hold a slash are refused, so a lookup cannot
    // step out of the bundle's folders.
    for (const char* unsafe : {"", ".", "..", "../../x", "a/b"})
        EXPECT_EQ(service.extensionBundlePath(unsafe), std::nullopt) << unsafe;
    // makeSession gives no session when no shipped extension has the provider's identifier.
    EXPECT_EQ(service.makeSession({"c1", "com.other.Tunnel"}), nullptr);
    EXPECT_NE(service.makeSession({"c1", "com.example.vpn.Tunnel"}), nullptr);

    const auto bare = dir_ / "Bare.app";
    makeExtension(bare / "PlugIns" / "PacketTunnel.appex", "com.example.vpn.Tunnel", /*program=*/false);
    EXPECT_EQ(ExtensionProcessTunnelService(Bundle(bare), {}).extensionBundlePath("com.example.vpn.Tunnel"),
              std::nullopt)
        << "a bundle without its program is not an extension";
}

TEST_F(ExtensionLookupTest, SessionsOfTheServiceStartTheExtensionWithItsBundle) {
    const auto app = dir_ / "HalvoVPN.app";
    const auto plugIn = app / "PlugIns" / "PacketTunnel.appex";
    makeExtension(plugIn, "com.example.vpn.Tunnel");
    ExtensionProcessTunnelService::Options serviceOptions;
    serviceOptions.loop = &loop;
    // Only the report path is passed. The session must add the bundle itself, which the report
    // shows.
    serviceOptions.environment = {{"HALVO_PROBE_REPORT", (dir_ / "report.json").string()}};
    ExtensionProcessTunnelService service(Bundle(app), serviceOptions);
    auto made = service.makeSession({"c1", "com.example.vpn.Tunnel"});
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(made->startTunnel(options()).ok());
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir_ / "report.json"); }));
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(dir_ / "report.json"))["bundle"], plugIn.string());
}

TEST_F(ExtensionLookupTest, ApplicationStoreRunsTunnelsAsExtensionsOfTheMainBundle) {
    const auto app = dir_ / "HalvoVPN.app";
    makeExtension(app / "PlugIns" / "PacketTunnel.appex", "com.example.vpn.Tunnel");
    // The store finds the extension through the main bundle, so the test points the main bundle at
    // its own application. Clearing the shared store makes it be built again against that bundle.
    Bundle::setMainForTesting(app);
    TunnelConfigurationStore::setSharedForTesting(nullptr);

    TunnelConfiguration configuration;
    configuration.identifier = "c1";
    configuration.protocolConfiguration = VpnProtocolConfiguration{};
    configuration.protocolConfiguration->providerBundleIdentifier = "com.example.vpn.Tunnel";
    auto made = TunnelConfigurationStore::shared()->session(configuration);
    EXPECT_NE(std::dynamic_pointer_cast<ExtensionProcessSession>(made), nullptr);
    configuration.identifier = "c2";
    configuration.protocolConfiguration->providerBundleIdentifier = "com.other.Tunnel";
    EXPECT_EQ(TunnelConfigurationStore::shared()->session(configuration), nullptr);

    // The session is released before the shared store and the main bundle are put back, so no
    // state from this test reaches later tests.
    made.reset();
    TunnelConfigurationStore::setSharedForTesting(nullptr);
    Bundle::setMainForTesting(std::nullopt);
}

}  // namespace
}  // namespace halvo
