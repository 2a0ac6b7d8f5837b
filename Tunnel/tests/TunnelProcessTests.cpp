// The tunnel extension as a real process: the application's side starts the
// test build of HalvoVpnSystemTunnel (scripted adapter, scenario chosen per
// test through its environment) from a bundle laid out like the
// application's, and drives it through the tunnel session, and through the
// configuration store and the VPN state machine.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "AtlasModel/AtlasTrafficSnapshot.h"
#include "App/Connection/NetworkExtensionStore.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/NetworkExtension/ExtensionProcessTunnelService.h"
#include "Platform/NetworkExtension/ProviderExtensionMode.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/Runtime/Task.h"
#include "Platform/SystemExtensions/SigningTask.h"
#include "Tunnel/PacketTunnelError.h"
#include "VpnCore/Engine/VpnCoordinator.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

// The connect test expects the network settings' tunnelRemoteAddress to be the address on this
// remote line, so both must change together.
const std::string kProfile = "client\nremote 198.51.100.7 1194\n";

MessageData bytesOf(std::string_view text) { return MessageData(text.begin(), text.end()); }

// Builds the two start options the provider reads. Passing an empty profile under the "connect"
// scenario is expected to end in missingProfile.
ProviderStartOptions startOptions(std::string profile = kProfile) {
    ProviderStartOptions options;
    options.emplace("serverId", StartOptionValue::text("de-1"));
    options.emplace("ovpn", StartOptionValue::text(std::move(profile)));
    return options;
}

class TunnelProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A null sender means the observer is registered for every object, and the lambda itself
        // keeps only the current session's notifications. It reads status() when the notification
        // is delivered, so heard holds the status at delivery time.
        token_ = NotificationCenter::defaultCenter().addObserver(
            kVpnStatusDidChangeNotification, nullptr, [this](const Notification& n) {
                if (session_ && n.object == session_.get()) heard.push_back(session_->status());
            });
    }
    // The observer is removed first, so notifications sent while the session shuts down never
    // touch heard.
    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(token_);
        session_.reset();
        // Drains work the release posted, while loop and installed still exist. Members are
        // destroyed in reverse order, so installed goes before loop.
        loop.runUntilIdle();
    }

    ExtensionProcessTunnelService::Options serviceOptions(const std::string& scenario) {
        ExtensionProcessTunnelService::Options options;
        options.loop = &loop;
        // This process launches the extension itself, also from the shipped
        // system-extension build.
        options.transport = ExtensionProcessTunnelService::Transport::launch;
        // The scripted extension reads this variable. These tests use the scenarios "connect",
        // "credentials", "fail" and "hang".
        options.environment = {{"HALVO_TEST_TUNNEL_SCENARIO", scenario}};
        return options;
    }

    // A session of the scripted extension, following `scenario`.
    ExtensionProcessSession& session(const std::string& scenario = "connect",
                                     const std::string& appBundle = HALVO_SCRIPTED_APP_BUNDLE) {
        // The service is local, but the session it makes outlives it through session_. Each call
        // replaces session_, which releases the previous session and its extension.
        ExtensionProcessTunnelService service(Bundle(appBundle), serviceOptions(scenario));
        session_ = std::dynamic_pointer_cast<ExtensionProcessSession>(
            service.makeSession({"configuration-1", HALVO_TEST_PROVIDER_ID}));
        EXPECT_NE(session_, nullptr) << "no extension in " << appBundle;
        return *session_;
    }

    // Runs the real loop until done returns true or the limit passes, and reports whether done
    // became true.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        return loop.runUntil(done, limit);
    }
    // Reads session_, so it only works after session() has set it.
    bool waitForStatus(VpnStatus status) {
        return waitFor([&] { return session_->status() == status; });
    }
    // The extension process has gone and been reaped.
    static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

    // Declared before installed, so the loop is built first and destroyed last.
    MainLoop loop{MainLoop::Mode::real};
    ScopedMainLoop installed{loop};
    std::vector<VpnStatus> heard;
    std::shared_ptr<ExtensionProcessSession> session_;
    ObserverToken token_;
};

TEST_F(TunnelProcessTest, ConnectsAnswersTheAtlasMessagesAndDisconnects) {
    auto& tunnel = session();
    ASSERT_TRUE(tunnel.startTunnel(startOptions()).ok());
    // The status changes inside startTunnel, but observers are only notified later from the loop.
    EXPECT_EQ(tunnel.status(), VpnStatus::connecting) << "a start is connecting at once";
    EXPECT_TRUE(heard.empty()) << "no observer runs inside startTunnel()";
    ASSERT_TRUE(waitForStatus(VpnStatus::connected));
    // Lets the connected notification reach the observer before heard is compared.
    loop.runUntilIdle();
    EXPECT_EQ(heard, (std::vector<VpnStatus>{VpnStatus::connecting, VpnStatus::connected}));
    ASSERT_TRUE(tunnel.networkSettings().has_value()) << "the settings the adapter asked for reach the app";
    EXPECT_EQ(tunnel.networkSettings()->tunnelRemoteAddress, "198.51.100.7");

    int replies = 0;
    std::optional<MessageData> reply;
    ASSERT_TRUE(tunnel.sendProviderMessage(bytesOf("atlas-traffic-v4"), [&](std::optional<MessageData> data) {
        ++replies;
        reply = std::move(data);
    }).ok());
    ASSERT_TRUE(waitFor([&] { return replies > 0; }));
    ASSERT_TRUE(reply.has_value()) << "a running tunnel answers with a snapshot";
    auto snapshot = AtlasTrafficSnapshot::fromJSONText(std::string(reply->begin(), reply->end()));
    ASSERT_TRUE(snapshot.has_value()) << std::string(reply->begin(), reply->end());
    // Destinations may be absent or empty, but neither may list a destination.
    EXPECT_TRUE(!snapshot->destinations || snapshot->destinations->empty()) << "no packets flowed";

    // With no callback, no reply is awaited, so nothing stays pending.
    ASSERT_TRUE(tunnel.sendProviderMessage(bytesOf("atlas-traffic-stop"), nullptr).ok());
    EXPECT_EQ(tunnel.pendingReplyCount(), 0u);

    tunnel.stopTunnel();
    EXPECT_EQ(tunnel.status(), VpnStatus::disconnecting);
    ASSERT_TRUE(waitForStatus(VpnStatus::disconnected));
    EXPECT_FALSE(tunnel.networkSettings().has_value()) << "the adapter tore the settings down";
    EXPECT_EQ(tunnel.lastError(), std::nullopt);

    // The extension stays for the next start, like the system's.
    const auto pid = tunnel.processID();
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(tunnel.startTunnel(startOptions()).ok());
    ASSERT_TRUE(waitForStatus(VpnStatus::connected));
    // The same pid shows the extension process was reused across stop and start.
    EXPECT_EQ(tunnel.processID(), pid);

    // Going away closes the socket: the extension stops its tunnel and exits.
    session_.reset();
    // Checked with no waiting, so releasing the session must have reaped the process by the time
    // reset returns.
    EXPECT_TRUE(gone(*pid));
}

TEST_F(TunnelProcessTest, RefusedStartsEndDisconnectedWithTheProvidersError) {
    struct Case {
        const char* scenario;
        ProviderStartOptions options;
        PacketTunnelErrorCode expected;
    };
    // Each case gets a new session, and that replaces and ends the previous case's extension.
    const Case cases[] = {
        {"connect", startOptions(""), PacketTunnelErrorCode::missingProfile},
        {"credentials", startOptions(), PacketTunnelErrorCode::credentialsRequired},
        {"fail", startOptions(), PacketTunnelErrorCode::tunnelFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        auto& tunnel = session(c.scenario);
        ASSERT_TRUE(tunnel.startTunnel(c.options).ok());
        ASSERT_TRUE(waitForStatus(VpnStatus::disconnected));
        ASSERT_TRUE(tunnel.lastError().has_value());
        EXPECT_EQ(tunnel.lastError()->domain, kPacketTunnelErrorDomain);
        // lastError keeps the code as int64, so the enum is cast before it is compared.
        EXPECT_EQ(tunnel.lastError()->code, static_cast<std::int64_t>(c.expected));
    }
}

TEST_F(TunnelProcessTest, ShippedExtensionRefusesAProfileTheCoreCannotUse) {
    // A layer-2 profile: the core refuses it when evaluating it, before any
    // session starts (so nothing leaves this machine).
    auto& tunnel = session("connect", HALVO_SHIPPED_APP_BUNDLE);
    // The "dev tap" line makes this a layer-2 profile, which is expected to fail with
    // profileRejected.
    ASSERT_TRUE(tunnel.startTunnel(startOptions("client\ndev tap\nremote 198.51.100.7 1194\n")).ok());
    ASSERT_TRUE(waitForStatus(VpnStatus::disconnected));
    ASSERT_TRUE(tunnel.lastError().has_value());
    EXPECT_EQ(tunnel.lastError()->domain, kPacketTunnelErrorDomain);
    EXPECT_EQ(tunnel.lastError()->code, static_cast<std::int64_t>(PacketTunnelErrorCode::profileRejected));
}

TEST_F(TunnelProcessTest, StopDuringStartCancelsTheStartThenFinishesTheStop) {
    // Under "hang" the start never completes by itself, so only the stop can end it.
    auto& tunnel = session("hang");
    ASSERT_TRUE(tunnel.startTunnel(startOptions()).ok());
    tunnel.stopTunnel();
    EXPECT_EQ(tunnel.status(), VpnStatus::disconnecting);
    // A second stop leaves the status at disconnecting.
    tunnel.stopTunnel();  // repeated: nothing more is sent
    ASSERT_TRUE(waitForStatus(VpnStatus::disconnected));
    loop.runUntilIdle();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), VpnStatus::disconnected);
    // Checks the whole history, not just the final status, so a brief connected would also fail
    // the test.
    EXPECT_EQ(std::count(heard.begin(), heard.end(), VpnStatus::connected), 0) << "the tunnel never showed connected";
    ASSERT_TRUE(tunnel.lastError().has_value());
    EXPECT_EQ(tunnel.lastError()->domain, kPacketTunnelErrorDomain);
    EXPECT_EQ(tunnel.lastError()->code, static_cast<std::int64_t>(PacketTunnelErrorCode::startCancelled));

    // The provider is idle again and takes the next start.
    ASSERT_TRUE(tunnel.startTunnel(startOptions()).ok());
    // After the cancel the provider takes a new start, and it goes to connecting at once.
    EXPECT_EQ(tunnel.status(), VpnStatus::connecting);
    tunnel.stopTunnel();
    ASSERT_TRUE(waitForStatus(VpnStatus::disconnected));
}

TEST_F(TunnelProcessTest, ExtensionKilledMidConnectLeavesTheTunnelDisconnected) {
    auto& tunnel = session("hang");
    ASSERT_TRUE(tunnel.startTunnel(startOptions()).ok());
    ASSERT_TRUE(waitForStatus(VpnStatus::connecting));
    const auto pid = tunnel.processID();
    ASSERT_TRUE(pid.has_value());
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(waitForStatus(VpnStatus::disconnected));
    ASSERT_TRUE(tunnel.lastError().has_value());
    // The extension died without reporting, so the error comes from the channel's domain and not
    // from the provider's.
    EXPECT_EQ(tunnel.lastError()->domain, kExtensionChannelErrorDomain);
    // processID clears only after reaping, which happens later on the loop.
    ASSERT_TRUE(waitFor([&] { return !tunnel.processID(); })) << "the dead extension is reaped";

    // A later start runs a new extension.
    ASSERT_TRUE(tunnel.startTunnel(startOptions()).ok());
    ASSERT_TRUE(tunnel.processID().has_value());
    // A different pid shows a new process was launched and the killed one was not reused.
    EXPECT_NE(tunnel.processID(), pid);
}

TEST_F(TunnelProcessTest, ReplyOwedByAnExtensionThatDiedIsDeliveredOnceWithoutData) {
    auto& tunnel = session("connect");
    ASSERT_TRUE(tunnel.startTunnel(startOptions()).ok());
    ASSERT_TRUE(waitForStatus(VpnStatus::connected));
    const pid_t pid = *tunnel.processID();
    // Held still, the extension cannot answer before it dies.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    int replies = 0;
    // Starts with data, so the later nullopt check proves the callback replaced it.
    std::optional<MessageData> reply = MessageData{1};
    ASSERT_TRUE(tunnel.sendProviderMessage(bytesOf("atlas-traffic-v4"), [&](std::optional<MessageData> data) {
        ++replies;
        reply = std::move(data);
    }).ok());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Lost while up, unasked: the tunnel failed.
    ASSERT_TRUE(waitForStatus(VpnStatus::failed));
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(reply, std::nullopt);
    // A predicate that is never true runs the loop for 100ms, giving any second delivery time to
    // appear.
    loop.runUntil([] { return false; }, 100ms);
    EXPECT_EQ(replies, 1) << "delivered exactly once";
    // The send fails and its callback never runs, so replies stays at 1.
    EXPECT_FALSE(tunnel.sendProviderMessage(bytesOf("atlas-traffic-v4"), [&](auto) { ++replies; }).ok())
        << "nothing to send to once the extension is gone";
    EXPECT_EQ(replies, 1);
}

TEST_F(TunnelProcessTest, ExtensionStopsItsTunnelAndExitsCleanlyWhenTheApplicationEndCloses) {
    ExtensionLaunch launch;
    // Skips the session: the appex at the scripted bundle's PlugIns path is launched directly and
    // spoken to through raw frames.
    launch.bundle = std::filesystem::path(HALVO_SCRIPTED_APP_BUNDLE) / "PlugIns" / "PacketTunnel.appex";
    launch.executable = launch.bundle / kTunnelExtensionExecutable;
    auto process = ExtensionProcess::launch(launch);
    ASSERT_TRUE(process.ok()) << process.error().description;

    std::vector<ExtensionToAppMessage> received;
    // takeSocket hands the control socket to the channel, which passes each frame body to the
    // first callback.
    auto channel = ExtensionChannel::open(
        loop, process->takeSocket(),
        [&](std::span<const std::uint8_t> body) {
            auto message = decodeExtensionToApp(body);
            // Inside the void lambda, a failed ASSERT only returns from the lambda; the test
            // itself keeps running.
            ASSERT_TRUE(message.ok()) << message.error().description;
            received.push_back(*message);
        },
        [](std::optional<PlatformError>) {});
    ASSERT_TRUE(channel->send(*encodeFrame(AppToExtensionMessage{StartTunnelRequest{startOptions()}})));
    ASSERT_TRUE(waitFor([&] {
        return std::any_of(received.begin(), received.end(),
                           [](const auto& m) { return std::holds_alternative<StartTunnelDone>(m); });
    }));
    // The first message received must be the settings change, so settings reach the app before the
    // start completes.
    ASSERT_TRUE(std::holds_alternative<NetworkSettingsChanged>(received.front()))
        << "the settings come before the start is done";
    EXPECT_EQ(std::get<StartTunnelDone>(received.back()).error, std::nullopt);

    // With its running tunnel, the extension goes once our end closes: it
    // stops the provider (the adapter tears the settings down) and exits 0,
    // which under the sanitizers also means it leaked nothing.
    channel->close();
    process->finish(5s);
    // waitStatus holds the raw wait status. WIFEXITED rules out death by a signal, and the exit
    // code must be 0.
    ASSERT_TRUE(process->waitStatus().has_value());
    EXPECT_TRUE(WIFEXITED(*process->waitStatus()));
    EXPECT_EQ(WEXITSTATUS(*process->waitStatus()), 0);
}

TEST_F(TunnelProcessTest, ShippedExtensionExitsCleanlyWhenTheApplicationEndCloses) {
    ExtensionLaunch launch;
    // The system-extension layout: Contents/Library/SystemExtensions/<provider
    // id>.systemextension.
    launch.bundle = std::filesystem::path(HALVO_SHIPPED_APP_BUNDLE) / "Contents" / "Library" / "SystemExtensions" /
                    (std::string(HALVO_TEST_PROVIDER_ID) + ".systemextension");
    launch.executable = launch.bundle / kTunnelExtensionExecutable;
    auto process = ExtensionProcess::launch(launch);
    ASSERT_TRUE(process.ok()) << process.error().description;
    std::optional<StartTunnelDone> done;
    auto channel = ExtensionChannel::open(
        loop, process->takeSocket(),
        [&](std::span<const std::uint8_t> body) {
            auto message = decodeExtensionToApp(body);
            // Messages that fail to decode, or are not StartTunnelDone, are ignored.
            if (message && std::holds_alternative<StartTunnelDone>(*message))
                done = std::get<StartTunnelDone>(*message);
        },
        [](std::optional<PlatformError>) {});
    // Refused by the core's evaluation: its adapter exists, no session runs.
    ASSERT_TRUE(channel->send(*encodeFrame(AppToExtensionMessage{
        StartTunnelRequest{startOptions("client\ndev tap\nremote 198.51.100.7 1194\n")}})));
    ASSERT_TRUE(waitFor([&] { return done.has_value(); }));
    ASSERT_TRUE(done->error.has_value());
    EXPECT_EQ(done->error->code, static_cast<std::int64_t>(PacketTunnelErrorCode::profileRejected));
    channel->close();
    process->finish(5s);
    ASSERT_TRUE(process->waitStatus().has_value());
    EXPECT_TRUE(WIFEXITED(*process->waitStatus()));
    EXPECT_EQ(WEXITSTATUS(*process->waitStatus()), 0);
}

TEST_F(TunnelProcessTest, ExtensionRefusesToRunWithoutTheControlSocket) {
    const std::string program =
        std::string(HALVO_SCRIPTED_APP_BUNDLE) + "/PlugIns/PacketTunnel.appex/" + kTunnelExtensionExecutable;
    // Runs the extension with the control-fd variable removed and its stderr thrown away.
    const std::string command = "env -u HALVO_TUNNEL_CONTROL_FD " + program + " 2>/dev/null";
    // std::system returns a wait status, so the W macros below apply to it.
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kExtensionExitUsage);
}

// ---- through the configuration store and the VPN state machine ---------------------

class TunnelConnectionTest : public TunnelProcessTest {
protected:
    void SetUp() override {
        TunnelProcessTest::SetUp();
        // The pid and test name make the directory unique per run and per test. remove_all clears
        // anything left by an earlier run with the same pid.
        dir_ = std::filesystem::temp_directory_path() /
               ("halvo-tunnel-process-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        defaults_ = std::make_unique<UserDefaults>(dir_ / "defaults.json");
    }
    void TearDown() override {
        // Released in the reverse of build order: the coordinator holds the store, and the store
        // holds the configurations.
        coordinator_.reset();
        store_.reset();
        configurations_.reset();  // ends the extension with its session
        loop.runUntilIdle();
        std::filesystem::remove_all(dir_);
        TunnelProcessTest::TearDown();
    }

    // Builds the whole chain: the process service, a configuration store saved under dir_, the
    // extension store and the coordinator. Each call replaces the objects from any earlier call.
    VpnCoordinator& coordinator(const std::string& scenario) {
        TunnelConfigurationStore::Options options;
        options.file = dir_ / "TunnelConfigurations.json";
        options.service = std::make_shared<ExtensionProcessTunnelService>(Bundle(HALVO_SCRIPTED_APP_BUNDLE),
                                                                          serviceOptions(scenario));
        options.loop = &loop;
        configurations_ = TunnelConfigurationStore::make(std::move(options));
        NetworkExtensionStoreEnvironment environment;
        environment.configurations = configurations_;
        // The signing task claims the packet-tunnel-provider entitlement for the store's checks.
        environment.signingTask = [] {
            return std::optional(SigningTask::withEntitlements(
                nlohmann::json{{kNetworkExtensionEntitlement, {"packet-tunnel-provider"}}}));
        };
        environment.defaults = defaults_.get();
        environment.loop = &loop;
        store_ = NetworkExtensionStore::make(Bundle(HALVO_SCRIPTED_APP_BUNDLE), std::move(environment));
        coordinator_ = VpnCoordinator::create(store_, 0.1, 40, 15, &loop);
        return *coordinator_;
    }

    template <typename T>
    T run(Task<T> task) {
        // Runs the task on the loop, waits up to 10s for its result, then moves the value out.
        auto result = spawnWithResult(loop, std::move(task));
        EXPECT_TRUE(waitFor([&] { return result->has_value(); }, 10s));
        return std::move(**result);
    }

    // The extension of the store's tunnel, while it runs.
    std::optional<pid_t> extensionProcess() const {
        // Returns nothing when there is no store or manager, or when the connection is not a
        // process session.
        if (!store_ || !store_->manager()) return std::nullopt;
        auto session = std::dynamic_pointer_cast<ExtensionProcessSession>(store_->manager()->connection());
        return session ? session->processID() : std::nullopt;
    }

    std::filesystem::path dir_;
    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<TunnelConfigurationStore> configurations_;
    std::shared_ptr<NetworkExtensionStore> store_;
    std::shared_ptr<VpnCoordinator> coordinator_;
};

TEST_F(TunnelConnectionTest, ConnectReadTrafficAndDisconnectThroughTheStore) {
    auto& vpn = coordinator("connect");
    ASSERT_TRUE(store_->available()) << "the test bundle ships the extension where the store looks";
    auto permission = run(vpn.requestPermissions());
    ASSERT_TRUE(permission.ok());
    ASSERT_EQ(*permission, VpnPermission::granted);

    auto connected = run(vpn.connect("de-1", kProfile));
    EXPECT_EQ(connected.error, std::nullopt);
    EXPECT_EQ(connected.snapshot.state, VpnPhase::connected);
    EXPECT_EQ(store_->serverID(), "de-1");

    // The outer optional records that the callback ran, and the inner one holds the reply, so a
    // reply without data is told apart from no reply yet.
    std::optional<std::optional<MessageData>> traffic;
    store_->requestAtlasTraffic([&](std::optional<MessageData> data) { traffic = std::move(data); });
    ASSERT_TRUE(waitFor([&] { return traffic.has_value(); }));
    ASSERT_TRUE(traffic->has_value());
    EXPECT_TRUE(AtlasTrafficSnapshot::fromJSONText(std::string((*traffic)->begin(), (*traffic)->end())));
    store_->stopAtlasTraffic();

    auto disconnected = run(vpn.disconnect());
    EXPECT_EQ(disconnected.error, std::nullopt);
    EXPECT_EQ(disconnected.snapshot.state, VpnPhase::disconnected);
}

TEST_F(TunnelConnectionTest, ExtensionKilledMidConnectFailsTheConnect) {
    auto& vpn = coordinator("hang");
    ASSERT_TRUE(run(vpn.requestPermissions()).ok());

    auto outcome = spawnWithResult(loop, vpn.connect("de-1", kProfile));
    // Waits until the coordinator is connecting and an extension process exists, so there is a pid
    // to kill.
    ASSERT_TRUE(waitFor([&] { return vpn.snapshot().state == VpnPhase::connecting && extensionProcess(); }));
    // Let the state machine see the tunnel connecting before it goes.
    loop.runUntil([] { return false; }, 150ms);
    ASSERT_EQ(::kill(*extensionProcess(), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return outcome->has_value(); }));
    EXPECT_EQ((*outcome)->error, VpnFailure::connectFailed);
    // The failure's raw value is also checked, so both the enum and its string form are pinned.
    EXPECT_EQ(rawValue(*(*outcome)->error), "connect_failed");
    EXPECT_EQ(vpn.snapshot().state, VpnPhase::failed);
}

}  // namespace
}  // namespace halvo
