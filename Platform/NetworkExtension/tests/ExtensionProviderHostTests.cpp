/*
 * Tests ExtensionProviderHost, which runs inside the extension. It decodes application frames from
 * an ExtensionChannel, passes start, stop and message requests to a PacketTunnelProviderBase, and
 * turns the provider's completions, settings, reasserting changes and cancels back into frames.
 * RecordingProvider plays the provider and keeps every completion, so each test decides when, and
 * on which thread, to answer. One fixture joins a single application over a socketpair. The
 * service fixture adds several peers through addClient with a PeerAdmission, to check greetings,
 * the single tunnel owner, root's rights, connection limits, the greeting timeout and the bound on
 * frame memory.
 */
#include "Platform/NetworkExtension/ExtensionProviderHost.h"
#include "Platform/NetworkExtension/PeerAdmission.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace halvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Records the system's calls and keeps their completions for the test.
class RecordingProvider : public PacketTunnelProviderBase {
public:
    using PacketTunnelProviderBase::PacketTunnelProviderBase;

    // A received application message together with its completion. The completion is empty when
    // the application asked for no reply.
    struct Message {
        Bytes data;
        MessageCompletion completion;
    };

    // Nothing is answered here. Tests call the stored completions later to finish each request.
    void startTunnel(std::optional<ProviderStartOptions> options, StartCompletion completion) override {
        starts.push_back(std::move(options));
        startCompletions.push_back(std::move(completion));
    }
    void stopTunnel(ProviderStopReason reason, StopCompletion completion) override {
        stops.push_back(reason);
        stopCompletions.push_back(std::move(completion));
    }
    void handleAppMessage(Bytes message, MessageCompletion completion) override {
        messages.push_back({std::move(message), std::move(completion)});
    }

    std::vector<std::optional<ProviderStartOptions>> starts;
    std::vector<StartCompletion> startCompletions;
    std::vector<ProviderStopReason> stops;
    std::vector<StopCompletion> stopCompletions;
    std::vector<Message> messages;
};

// The host on one end of a socketpair; the test plays the application on
// the other, on the same virtual loop.
class ExtensionProviderHostTest : public ::testing::Test {
protected:
    // pair[0] goes to the host and pair[1] to the test's application channel. The provider is
    // built on the host, and run gets a callback that counts how often the host finishes.
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ExtensionProviderHost::Options options;
        options.loop = &loop;
        host = ExtensionProviderHost::make(UniqueFd(pair[0]), options);
        provider = std::make_shared<RecordingProvider>(host);
        host->run(provider, [this] { ++finished; });
        app = ExtensionChannel::open(
            loop, UniqueFd(pair[1]),
            [this](std::span<const std::uint8_t> body) {
                auto message = decodeExtensionToApp(body);
                // An ASSERT inside this lambda only leaves the callback, but the failure is still
                // recorded.
                ASSERT_TRUE(message.ok()) << message.error().description;
                received.push_back(*message);
            },
            [this](std::optional<PlatformError>) { ++appClosed; });
    }

    // Fails the test if the channel does not accept the encoded frame.
    void send(const AppToExtensionMessage& message) { ASSERT_TRUE(app->send(*encodeFrame(message))); }
    // Runs the virtual loop until done holds, giving up after five seconds of loop time.
    bool runUntil(const std::function<bool()>& done) { return loop.runUntil(done, std::chrono::seconds(5)); }
    bool receivedCount(std::size_t n) {
        return runUntil([&] { return received.size() >= n; });
    }

    MainLoop loop{MainLoop::Mode::virtualClock};
    std::shared_ptr<ExtensionProviderHost> host;
    std::shared_ptr<RecordingProvider> provider;
    std::shared_ptr<ExtensionChannel> app;
    std::vector<ExtensionToAppMessage> received;
    int finished = 0;
    int appClosed = 0;
};

TEST_F(ExtensionProviderHostTest, RequestsReachTheProviderAndCompletionsGoBack) {
    ProviderStartOptions options;
    options.emplace("serverId", StartOptionValue::text("de-1"));
    // All four requests are queued before the loop runs, so the host must keep their order on the
    // way to the provider.
    send(StartTunnelRequest{options});
    send(ProviderMessageRequest{7, true, {'a'}});
    send(ProviderMessageRequest{8, false, {'b'}});
    send(StopTunnelRequest{rawValue(ProviderStopReason::userInitiated)});
    ASSERT_TRUE(runUntil([&] { return provider->stops.size() == 1; }));
    ASSERT_EQ(provider->starts.size(), 1u);
    EXPECT_EQ(provider->starts[0], options);
    ASSERT_EQ(provider->messages.size(), 2u);
    EXPECT_TRUE(static_cast<bool>(provider->messages[0].completion));
    // The second request asked for no reply, so the host gives the provider no completion to call.
    EXPECT_FALSE(static_cast<bool>(provider->messages[1].completion)) << "no reply wanted: no completion";
    EXPECT_EQ(provider->stops[0], ProviderStopReason::userInitiated);

    const ProviderError cancelled{"HalvoVpnPacketTunnel", 6, "OpenVPN start was cancelled."};
    // Completions may come from any thread; frames leave in completion order.
    std::thread([&] {
        // The start finishes with an error, so the application's StartTunnelDone must carry that
        // same error.
        provider->startCompletions[0](cancelled);
        provider->messages[0].completion(Bytes{'{', '}'});
        provider->stopCompletions[0]();
    }).join();
    ASSERT_TRUE(receivedCount(3));
    EXPECT_EQ(received[0], ExtensionToAppMessage{StartTunnelDone{cancelled}});
    EXPECT_EQ(received[1], ExtensionToAppMessage{(ProviderMessageReply{7, Bytes{'{', '}'}})});
    EXPECT_EQ(received[2], ExtensionToAppMessage{StopTunnelDone{}});
}

TEST_F(ExtensionProviderHostTest, NetworkSettingsAreReportedRecordedAndAnswered) {
    PacketTunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = "198.51.100.7";
    settings.mtu = 1400;
    std::vector<std::optional<PlatformError>> answers;
    // Settings set from another thread still reach the application, and the setter is still
    // answered.
    std::thread([&] {
        host->setTunnelNetworkSettings(settings, [&](std::optional<PlatformError> e) { answers.push_back(e); });
    }).join();
    ASSERT_TRUE(receivedCount(1));
    // The host records the settings it reported, and networkSettings() returns them.
    EXPECT_EQ(host->networkSettings(), settings);
    EXPECT_EQ(received[0], ExtensionToAppMessage{NetworkSettingsChanged{settings}});
    EXPECT_EQ(answers, (std::vector<std::optional<PlatformError>>{std::nullopt}));

    // nullopt tears the settings down and is reported as NetworkSettingsChanged with no settings.
    host->setTunnelNetworkSettings(std::nullopt, [&](std::optional<PlatformError> e) { answers.push_back(e); });
    ASSERT_TRUE(receivedCount(2));
    EXPECT_EQ(received[1], ExtensionToAppMessage{NetworkSettingsChanged{std::nullopt}});
    EXPECT_EQ(host->networkSettings(), std::nullopt);
    EXPECT_EQ(answers.size(), 2u);
}

TEST(ExtensionProviderHostApplyTest, SettingsAreReportedOnlyOnceApplied) {
    MainLoop loop{MainLoop::Mode::virtualClock};
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::vector<NetworkSettingsCompletion> applying;
    ExtensionProviderHost::Options options;
    options.loop = &loop;
    // applySettings stands for the machine applying the settings. It keeps each completion so the
    // test decides whether, and when, the settings count as applied.
    options.applySettings = [&](const std::optional<PacketTunnelNetworkSettings>&, NetworkSettingsCompletion done) {
        applying.push_back(std::move(done));
    };
    auto host = ExtensionProviderHost::make(UniqueFd(pair[0]), options);
    auto provider = std::make_shared<RecordingProvider>(host);
    host->run(provider, [] {});
    std::vector<ExtensionToAppMessage> received;
    auto app = ExtensionChannel::open(
        loop, UniqueFd(pair[1]),
        [&](std::span<const std::uint8_t> body) { received.push_back(*decodeExtensionToApp(body)); }, nullptr);

    PacketTunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = "198.51.100.7";
    std::vector<std::optional<PlatformError>> answers;
    auto answer = [&](std::optional<PlatformError> e) { answers.push_back(e); };
    host->setTunnelNetworkSettings(settings, answer);
    // Two sets in a row each wait for their own apply.
    host->setTunnelNetworkSettings(settings, answer);
    loop.runUntilIdle();
    ASSERT_EQ(applying.size(), 2u);
    EXPECT_TRUE(answers.empty()) << "the provider waits for the machine";

    const PlatformError refused{"HalvoTestPlatform", 5, "refused"};
    // A refused apply goes back to the provider as an error, and nothing is reported to the
    // application.
    applying[0](refused);
    // The predicate is never true, so this just runs the loop for 20 ms of loop time.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(answers, (std::vector<std::optional<PlatformError>>{refused}));
    EXPECT_TRUE(received.empty()) << "settings that were not applied are not reported";
    EXPECT_EQ(host->networkSettings(), std::nullopt);

    // The second apply succeeds from another thread, and only then are the settings reported and
    // recorded.
    std::thread([&] { applying[1](std::nullopt); }).join();
    ASSERT_TRUE(loop.runUntil([&] { return !received.empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(received[0], ExtensionToAppMessage{NetworkSettingsChanged{settings}});
    EXPECT_EQ(host->networkSettings(), settings);
    EXPECT_EQ(answers.size(), 2u);
}

TEST_F(ExtensionProviderHostTest, CancelReportsThenStopsTheProviderLikeTheSystem) {
    const ProviderError error{"HalvoVpnPacketTunnel", 8, "OpenVPN could not maintain the tunnel."};
    // setReasserting(true) is reported first, so it leads the received list below.
    host->setReasserting(true);
    // A cancel with an error stops the provider with providerFailed. A cancel without one, on the
    // next line, stops it with none.
    host->cancelTunnelWithError(error);
    host->cancelTunnelWithError(std::nullopt);
    ASSERT_EQ(provider->stops, (std::vector<ProviderStopReason>{ProviderStopReason::providerFailed,
                                                                ProviderStopReason::none}));
    provider->stopCompletions[0]();
    provider->stopCompletions[1]();
    // Each cancel is reported when it is made. StopTunnelDone follows only when the provider's
    // stop completion runs, once for each stop.
    ASSERT_TRUE(receivedCount(5));
    EXPECT_EQ(received[0], ExtensionToAppMessage{ReassertingChanged{true}});
    EXPECT_EQ(received[1], ExtensionToAppMessage{TunnelCancelled{error}});
    EXPECT_EQ(received[2], ExtensionToAppMessage{TunnelCancelled{std::nullopt}});
    EXPECT_EQ(received[3], ExtensionToAppMessage{StopTunnelDone{}});
    EXPECT_EQ(received[4], ExtensionToAppMessage{StopTunnelDone{}});
}

TEST_F(ExtensionProviderHostTest, ApplicationEndClosingStopsTheProviderThenFinishes) {
    app->close();
    // The application closing is treated as a stop of reason none.
    ASSERT_TRUE(runUntil([&] { return !provider->stops.empty(); }));
    EXPECT_EQ(provider->stops[0], ProviderStopReason::none);
    loop.runUntilIdle();
    EXPECT_EQ(finished, 0) << "finishing waits for the provider's stop";
    provider->stopCompletions[0]();
    loop.runUntilIdle();
    EXPECT_EQ(finished, 1);
    // Late completions find no channel and send nothing.
    provider->stopCompletions[0]();
    loop.runUntilIdle();
    EXPECT_EQ(finished, 1);
}

TEST_F(ExtensionProviderHostTest, GarbageFromTheApplicationIsTreatedAsItsEnd) {
    // The length 2 covers the type byte and the flag byte.
    const Bytes garbage{0, 0, 0, 2, 0x01, 0x07};  // start with presence flag 7
    ASSERT_TRUE(app->send(garbage));
    ASSERT_TRUE(runUntil([&] { return !provider->stops.empty(); }));
    // The broken start never reaches the provider. The host stops it as if the application had
    // left.
    EXPECT_TRUE(provider->starts.empty());
    provider->stopCompletions[0]();
    loop.runUntilIdle();
    EXPECT_EQ(finished, 1);
    // Garbage also makes the host close its end of the channel, which the application sees as a
    // close.
    ASSERT_TRUE(runUntil([&] { return appClosed == 1; })) << "the host closed its end";
}

TEST_F(ExtensionProviderHostTest, WithoutAProviderEveryRequestIsStillAnswered) {
    // The test drops its provider before any request comes in.
    provider.reset();
    send(StartTunnelRequest{std::nullopt});
    send(StopTunnelRequest{1});
    send(ProviderMessageRequest{3, true, {}});
    send(ProviderMessageRequest{4, false, {}});
    // Start, stop and the message that wants a reply each get an answer. The start's answer
    // carries an error, and the reply carries no data.
    ASSERT_TRUE(receivedCount(3));
    ASSERT_TRUE(std::holds_alternative<StartTunnelDone>(received[0]));
    EXPECT_TRUE(std::get<StartTunnelDone>(received[0]).error.has_value());
    EXPECT_EQ(received[1], ExtensionToAppMessage{StopTunnelDone{}});
    EXPECT_EQ(received[2], ExtensionToAppMessage{(ProviderMessageReply{3, std::nullopt})});
    loop.runUntilIdle();
    // The message with id 4 asked for no reply and gets none.
    EXPECT_EQ(received.size(), 3u);
}

TEST_F(ExtensionProviderHostTest, HostWithoutADeviceHasAFlowThatRefusesWrites) {
    auto flow = host->packetFlow();
    ASSERT_NE(flow, nullptr);
    // packetFlow() returns the same object on every call.
    EXPECT_EQ(flow, host->packetFlow());
    const std::uint8_t packet[20] = {0x45};
    const PacketBytes packets[] = {PacketBytes(packet)};
    const PacketProtocol protocols[] = {2};
    // With no device behind it, the flow refuses the write.
    EXPECT_FALSE(flow->writePackets(packets, protocols));
}

// ---- the tunnel service: several peers, one tunnel ---------------------------------

// One application connected to the service host, as the test plays it.
struct Peer {
    // A Peer holds one application's channel, every message it has heard, and whether the channel
    // has closed.
    std::shared_ptr<ExtensionChannel> channel;
    std::vector<ExtensionToAppMessage> received;
    bool closed = false;

    void send(const AppToExtensionMessage& message) { ASSERT_TRUE(channel->send(*encodeFrame(message))); }
};

class ProviderServiceHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ExtensionProviderHost::Options options;
        options.loop = &loop;
        // The host is made without a socket and takes its peers later through addClient.
        host = ExtensionProviderHost::make(options);
        provider = std::make_shared<RecordingProvider>(host);
        host->run(provider, [this] { ++finished; });
    }

    std::shared_ptr<Peer> connect(PeerAdmission admission) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        auto peer = std::make_shared<Peer>();
        // Callbacks capture the raw pointer, so the channel the Peer owns does not also own the
        // Peer.
        Peer* raw = peer.get();
        peer->channel = ExtensionChannel::open(
            loop, UniqueFd(pair[1]),
            [raw](std::span<const std::uint8_t> body) {
                auto message = decodeExtensionToApp(body);
                ASSERT_TRUE(message.ok()) << message.error().description;
                raw->received.push_back(*message);
            },
            [raw](std::optional<PlatformError>) { raw->closed = true; });
        // The host takes pair[0] together with the admission result for that peer.
        host->addClient(UniqueFd(pair[0]), std::move(admission));
        return peer;
    }
    // An admitted peer of the given uid that has no root rights.
    static PeerAdmission member(uid_t uid) { return PeerAdmission{true, false, uid, "member", ""}; }

    bool runUntil(const std::function<bool()>& done) { return loop.runUntil(done, std::chrono::seconds(5)); }
    bool heard(const std::shared_ptr<Peer>& peer, std::size_t n) {
        return runUntil([&] { return peer->received.size() >= n; });
    }

    MainLoop loop{MainLoop::Mode::virtualClock};
    std::shared_ptr<ExtensionProviderHost> host;
    std::shared_ptr<RecordingProvider> provider;
    int finished = 0;
};

TEST_F(ProviderServiceHostTest, ARefusedPeerHearsWhyAndNothingItSendsReachesTheProvider) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd stranger(pair[1]);
    // What it sends before it is even greeted.
    const auto start = *encodeFrame(AppToExtensionMessage{StartTunnelRequest{std::nullopt}});
    // The request is sent before addClient, so it already waits in the socket when the host takes
    // the peer.
    ASSERT_EQ(::send(stranger.get(), start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
    host->addClient(UniqueFd(pair[0]), PeerAdmission{false, false, 1234, "not_in_group", "Not a member."});

    std::vector<ExtensionToAppMessage> heardByStranger;
    bool closed = false;
    auto channel = ExtensionChannel::open(
        loop, std::move(stranger),
        [&](std::span<const std::uint8_t> body) { heardByStranger.push_back(*decodeExtensionToApp(body)); },
        [&](std::optional<PlatformError>) { closed = true; });
    // The refused peer hears one greeting, with the reason and message from its admission, and
    // then the host closes it.
    ASSERT_TRUE(runUntil([&] { return closed; }));
    ASSERT_EQ(heardByStranger.size(), 1u);
    EXPECT_EQ(heardByStranger[0],
              ExtensionToAppMessage{(ServiceGreeting{false, "not_in_group", "Not a member.", false})});
    EXPECT_TRUE(provider->starts.empty());
    EXPECT_TRUE(provider->stops.empty());
    // The refused connection is not counted as a client.
    EXPECT_EQ(host->clientCount(), 0u);
}

TEST_F(ProviderServiceHostTest, OneTunnelAtATimeAndOnlyItsOwnerControlsIt) {
    auto alice = connect(member(1001));
    auto bob = connect(member(1002));
    ASSERT_TRUE(heard(alice, 1));
    ASSERT_TRUE(heard(bob, 1));
    EXPECT_EQ(alice->received[0], ExtensionToAppMessage{(ServiceGreeting{true, "member", "", false})});

    alice->send(StartTunnelRequest{std::nullopt});
    ASSERT_TRUE(runUntil([&] { return provider->starts.size() == 1; }));
    // The uid that started the tunnel owns it.
    EXPECT_EQ(host->tunnelOwner(), std::optional<uid_t>(1001));

    // Bob may neither start a second tunnel, nor stop or read Alice's.
    bob->send(StartTunnelRequest{std::nullopt});
    bob->send(StopTunnelRequest{1});
    bob->send(ProviderMessageRequest{5, true, {'a'}});
    // Bob hears his greeting plus one answer for each of the three requests. None of the three
    // reaches the provider.
    ASSERT_TRUE(heard(bob, 4));
    const auto* refused = std::get_if<StartTunnelDone>(&bob->received[1]);
    ASSERT_NE(refused, nullptr);
    ASSERT_TRUE(refused->error.has_value());
    EXPECT_EQ(refused->error->domain, kTunnelServiceErrorDomain);
    EXPECT_EQ(refused->error->code, kTunnelServiceBusy);
    EXPECT_EQ(refused->error->description, "Another user's tunnel is running on this machine.");
    EXPECT_EQ(bob->received[2], ExtensionToAppMessage{StopTunnelDone{}});
    // Bob's message is answered with no data, so he cannot read Alice's tunnel.
    EXPECT_EQ(bob->received[3], ExtensionToAppMessage{(ProviderMessageReply{5, std::nullopt})});
    EXPECT_EQ(provider->starts.size(), 1u);
    EXPECT_TRUE(provider->stops.empty());
    EXPECT_TRUE(provider->messages.empty());

    // A peer that arrives now hears that a tunnel runs.
    auto carol = connect(member(1003));
    ASSERT_TRUE(heard(carol, 1));
    // A peer's greeting tells it whether a tunnel is already running.
    EXPECT_TRUE(std::get<ServiceGreeting>(carol->received[0]).busy);

    // What the provider says goes to Alice only.
    provider->startCompletions[0](std::nullopt);
    host->setReasserting(true);
    ASSERT_TRUE(heard(alice, 3));
    EXPECT_EQ(alice->received[1], ExtensionToAppMessage{StartTunnelDone{}});
    EXPECT_EQ(alice->received[2], ExtensionToAppMessage{ReassertingChanged{true}});
    loop.runUntilIdle();
    // Bob heard nothing new, so the provider's start done and reasserting change went only to the
    // owner.
    EXPECT_EQ(bob->received.size(), 4u);

    // Alice's stop ends her tunnel; then Bob may start one.
    alice->send(StopTunnelRequest{1});
    ASSERT_TRUE(runUntil([&] { return provider->stops.size() == 1; }));
    provider->stopCompletions[0]();
    ASSERT_TRUE(heard(alice, 4));
    EXPECT_EQ(alice->received[3], ExtensionToAppMessage{StopTunnelDone{}});
    // Ownership ends only after the provider's stop completes, and only then may Bob start a
    // tunnel.
    ASSERT_TRUE(runUntil([&] { return !host->tunnelOwner(); }));
    bob->send(StartTunnelRequest{std::nullopt});
    ASSERT_TRUE(runUntil([&] { return provider->starts.size() == 2; }));
    EXPECT_EQ(host->tunnelOwner(), std::optional<uid_t>(1002));
}

TEST_F(ProviderServiceHostTest, TheOwnersConnectionClosingStopsItsTunnelAndTheServiceGoesOn) {
    auto alice = connect(member(1001));
    alice->send(StartTunnelRequest{std::nullopt});
    ASSERT_TRUE(runUntil([&] { return provider->starts.size() == 1; }));
    provider->startCompletions[0](std::nullopt);
    // The owner's connection closing stops the provider with reason none, but ownership holds
    // until the stop completes.
    alice->channel->close();
    ASSERT_TRUE(runUntil([&] { return provider->stops.size() == 1; }));
    EXPECT_EQ(provider->stops[0], ProviderStopReason::none);
    EXPECT_TRUE(host->tunnelOwner().has_value()) << "owned until the stop completed";
    provider->stopCompletions[0]();
    ASSERT_TRUE(runUntil([&] { return !host->tunnelOwner(); }));
    loop.runUntilIdle();
    // One peer leaving does not end the service host, so the finish callback has not run.
    EXPECT_EQ(finished, 0) << "the service is not ended by one application leaving";

    // Another peer that never started anything closes: nothing is stopped.
    auto bob = connect(member(1002));
    ASSERT_TRUE(heard(bob, 1));
    // Bob started nothing, so his leaving stops nothing.
    bob->channel->close();
    loop.runUntilIdle();
    EXPECT_EQ(provider->stops.size(), 1u);
}

TEST_F(ProviderServiceHostTest, TheOwnersSecondStartIsRefusedAndItsTunnelStillEndsWithItsConnection) {
    auto alice = connect(member(1001));
    alice->send(StartTunnelRequest{std::nullopt});
    ASSERT_TRUE(runUntil([&] { return provider->starts.size() == 1; }));
    provider->startCompletions[0](std::nullopt);
    ASSERT_TRUE(heard(alice, 2));

    // Again while it runs: refused as busy; it neither reaches the provider
    // nor frees the running tunnel's owner.
    alice->send(StartTunnelRequest{std::nullopt});
    ASSERT_TRUE(heard(alice, 3));
    const auto* refused = std::get_if<StartTunnelDone>(&alice->received[2]);
    ASSERT_NE(refused, nullptr);
    ASSERT_TRUE(refused->error.has_value());
    // The owner's second start is refused with this domain, code 1 and text, not with the
    // other-user busy error Bob got.
    EXPECT_EQ(refused->error->domain, "HalvoVpnPacketTunnel");
    EXPECT_EQ(refused->error->code, 1);
    EXPECT_EQ(refused->error->description, "Tunnel is busy.");
    loop.runUntilIdle();
    EXPECT_EQ(provider->starts.size(), 1u);
    // The refused start leaves the running tunnel and its owner as they were.
    EXPECT_EQ(host->tunnelOwner(), std::optional<uid_t>(1001));

    // The owner leaves: the tunnel it started goes with it.
    alice->channel->close();
    ASSERT_TRUE(runUntil([&] { return provider->stops.size() == 1; }));
    provider->stopCompletions[0]();
    ASSERT_TRUE(runUntil([&] { return !host->tunnelOwner(); }));
}

TEST_F(ProviderServiceHostTest, AFailedStartReleasesTheTunnel) {
    auto alice = connect(member(1001));
    alice->send(StartTunnelRequest{std::nullopt});
    ASSERT_TRUE(runUntil([&] { return provider->starts.size() == 1; }));
    // A start completed with an error releases ownership, so another user can start.
    provider->startCompletions[0](ProviderError{"HalvoVpnPacketTunnel", 4, "OpenVPN rejected the supplied profile."});
    ASSERT_TRUE(runUntil([&] { return !host->tunnelOwner(); }));
    auto bob = connect(member(1002));
    bob->send(StartTunnelRequest{std::nullopt});
    ASSERT_TRUE(runUntil([&] { return provider->starts.size() == 2; }));
}

TEST_F(ProviderServiceHostTest, RootMayReadAndStopAnotherUsersTunnel) {
    auto alice = connect(member(1001));
    // A peer admitted as privileged with uid 0 may read and stop a tunnel that another uid owns.
    auto root = connect(PeerAdmission{true, true, 0, "root", ""});
    alice->send(StartTunnelRequest{std::nullopt});
    ASSERT_TRUE(runUntil([&] { return provider->starts.size() == 1; }));
    provider->startCompletions[0](std::nullopt);

    root->send(ProviderMessageRequest{9, true, {'x'}});
    ASSERT_TRUE(runUntil([&] { return provider->messages.size() == 1; }));
    provider->messages[0].completion(Bytes{'{', '}'});
    ASSERT_TRUE(heard(root, 2));
    EXPECT_EQ(root->received[1], ExtensionToAppMessage{(ProviderMessageReply{9, Bytes{'{', '}'}})});

    root->send(StopTunnelRequest{1});
    ASSERT_TRUE(runUntil([&] { return provider->stops.size() == 1; }));
    provider->stopCompletions[0]();
    ASSERT_TRUE(heard(root, 3));
    EXPECT_EQ(root->received[2], ExtensionToAppMessage{StopTunnelDone{}});
    // Alice learns her tunnel was ended, and that the end is complete.
    ASSERT_TRUE(heard(alice, 4));
    const auto* cancelled = std::get_if<TunnelCancelled>(&alice->received[2]);
    ASSERT_NE(cancelled, nullptr);
    ASSERT_TRUE(cancelled->error.has_value());
    // The cancel that Alice sees names an administrator's stop as the cause.
    EXPECT_EQ(cancelled->error->code, kTunnelServiceStoppedByAdministrator);
    EXPECT_EQ(alice->received[3], ExtensionToAppMessage{StopTunnelDone{}});
}

TEST_F(ProviderServiceHostTest, OneMemberCannotTakeTheHouseAndRootIsAlwaysServed) {
    // One member tries for every slot: it gets its share, the rest are
    // closed at once.
    std::vector<std::shared_ptr<Peer>> hostile;
    // One uid opens more connections than its share. The host keeps kMaximumClientsPerUser of them
    // and closes the rest.
    for (int i = 0; i < 62; ++i) hostile.push_back(connect(member(1001)));
    ASSERT_TRUE(runUntil([&] { return hostile.back()->closed; }));
    EXPECT_EQ(host->clientCount(), ExtensionProviderHost::kMaximumClientsPerUser);

    // Other members fill what is left for everyone but root.
    auto alice = connect(member(2000));
    alice->send(StartTunnelRequest{std::nullopt});
    ASSERT_TRUE(runUntil([&] { return provider->starts.size() == 1; }));
    provider->startCompletions[0](std::nullopt);
    std::vector<std::shared_ptr<Peer>> others;
    // Connections from other uids fill the total up to kMaximumClients minus the slots kept for
    // root.
    for (uid_t uid = 2001; host->clientCount() < ExtensionProviderHost::kMaximumClients - ExtensionProviderHost::kClientsKeptForRoot; ++uid)
        others.push_back(connect(member(uid)));
    auto late = connect(member(3000));
    ASSERT_TRUE(runUntil([&] { return late->closed; }));
    // A peer past that limit is closed before it is greeted.
    EXPECT_TRUE(late->received.empty());

    // Root still gets in, and can stop the running tunnel.
    auto root = connect(PeerAdmission{true, true, 0, "root", ""});
    ASSERT_TRUE(heard(root, 1));
    EXPECT_TRUE(std::get<ServiceGreeting>(root->received[0]).admitted);
    root->send(StopTunnelRequest{1});
    ASSERT_TRUE(runUntil([&] { return provider->stops.size() == 1; }));
}

TEST_F(ProviderServiceHostTest, APeerThatSendsNoRequestIsClosedAfterTheGreetingTimeOut) {
    auto silent = connect(member(1001));
    auto speaking = connect(member(1002));
    ASSERT_TRUE(heard(silent, 1));
    // This request asks for no reply, yet sending it keeps the peer from being closed for silence.
    speaking->send(ProviderMessageRequest{1, false, {'x'}});
    loop.runUntilIdle();
    // One millisecond short of kGreetingTimeout the silent peer is still open. At exactly the
    // timeout it is closed.
    loop.advance(ExtensionProviderHost::kGreetingTimeout - std::chrono::milliseconds(1));
    loop.runUntilIdle();
    EXPECT_FALSE(silent->closed);
    loop.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(runUntil([&] { return silent->closed; }));
    EXPECT_FALSE(speaking->closed);
    // Only the peer that spoke is still counted.
    EXPECT_EQ(host->clientCount(), 1u);
}

// Reads the resident set size in KiB from the VmRSS line of /proc/self/status. Returns -1 if the
// line is missing.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // std::stol skips the spaces after "VmRSS:" and stops at " kB".
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A check of the bound, not a timing: partial frames of the largest size
// from every connection one member may have leave the service's memory
// within its share, and another member's start still goes through.
TEST_F(ProviderServiceHostTest, PartialLargeFramesFromOneMemberStayWithinItsShareOfMemory) {
    const long before = residentKiB();
    std::vector<UniqueFd> hostile;
    for (std::size_t i = 0; i < ExtensionProviderHost::kMaximumClientsPerUser; ++i) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        host->addClient(UniqueFd(pair[0]), member(1001));
        hostile.emplace_back(pair[1]);
    }
    // Each announces a frame of the largest size and sends all of it but
    // its last byte, as fast as the service reads.
    std::vector<std::uint8_t> head;
    // A header that announces a body of the largest size.
    appendFrameHeader(head, kMaximumExtensionFrameBytes);
    const std::vector<std::uint8_t> filler(64 * 1024, 0x5a);
    std::vector<std::size_t> sent(hostile.size(), 0);
    // One byte short of a whole frame, so no frame ever completes and every body stays buffered.
    const std::size_t partial = kExtensionFrameHeaderBytes + kMaximumExtensionFrameBytes - 1;
    // Passes repeat until no socket takes a single byte, which happens once each peer has sent its
    // partial frame or been closed.
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t i = 0; i < hostile.size(); ++i) {
            if (sent[i] >= partial) continue;
            // The header is sent first, then filler up to the partial size.
            const std::uint8_t* from = sent[i] < head.size() ? head.data() + sent[i] : filler.data();
            const std::size_t size = sent[i] < head.size() ? head.size() - sent[i]
                                                           : std::min(filler.size(), partial - sent[i]);
            // MSG_DONTWAIT keeps a full socket from blocking this loop. MSG_NOSIGNAL turns a send
            // on a closed socket into an error instead of SIGPIPE.
            const ssize_t n = ::send(hostile[i].get(), from, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent[i] += static_cast<std::size_t>(n);
                progress = true;
            }
        }
        loop.runUntilIdle();
        // Buffered frame memory must stay within one user's share after every pass, not only at
        // the end.
        EXPECT_LE(host->frameMemory(), ExtensionProviderHost::kFrameMemoryPerUser);
    }
    EXPECT_LE(host->frameMemory(), ExtensionProviderHost::kFrameMemoryPerUser);
    EXPECT_LT(host->clientCount(), hostile.size()) << "connections past the share are closed";
    const long grown = residentKiB() - before;
    // Resident growth must stay under twice the per-user share, in KiB, plus 2048 KiB of slack.
    EXPECT_LT(grown, static_cast<long>(2 * ExtensionProviderHost::kFrameMemoryPerUser / 1024 + 2048))
        << "resident memory grew by " << grown << " KiB";

    // Another member's start of the largest legitimate size still fits.
    auto alice = connect(member(1002));
    ProviderStartOptions options;
    options.emplace("serverId", StartOptionValue::text("nl-1"));
    // A 1 MiB profile from another uid still gets through while the first uid's share is full.
    options.emplace("ovpn", StartOptionValue::text(std::string(1024 * 1024, 'p')));
    alice->send(StartTunnelRequest{options});
    ASSERT_TRUE(runUntil([&] { return provider->starts.size() == 1; }));
}

TEST(PeerAdmissionTest, RootAndMembersAreAdmittedEveryoneElseHearsWhy) {
    // The tunnel group's id used by every case below.
    const gid_t tunnel = 990;
    using Groups = std::optional<std::vector<gid_t>>;
    struct Case {
        const char* what;
        std::optional<PeerCredentials> peer;
        std::optional<gid_t> group;
        // The peer user's groups in the group database (none: no such user).
        Groups database;
        bool admitted;
        bool privileged;
        const char* reason;
    };
    // When the group database knows the user, it decides membership over the groups the session
    // still holds. When the user is unknown, the process's own groups decide. Root is admitted
    // with or without a group.
    const Case cases[] = {
        {"root", PeerCredentials{1, 0, 0, {}}, tunnel, std::nullopt, true, true, "root"},
        {"root without a group", PeerCredentials{1, 0, 0, {}}, std::nullopt, std::nullopt, true, true, "root"},
        {"member by primary group", PeerCredentials{1, 1000, tunnel, {}}, tunnel, Groups{{tunnel}}, true, false, "member"},
        {"member listed in the group", PeerCredentials{1, 1000, 100, {27, tunnel}}, tunnel, Groups{{100, 27, tunnel}},
         true, false, "member"},
        // Added by the approved installer while this session ran: no new
        // login is needed.
        {"added after the session began", PeerCredentials{1, 1000, 100, {27}}, tunnel, Groups{{100, 27, tunnel}}, true,
         false, "member"},
        // Taken out by an administrator: refused at once, whatever the
        // session still holds.
        {"taken out of the group", PeerCredentials{1, 1000, 100, {tunnel}}, tunnel, Groups{{100}}, false, false,
         "not_in_group"},
        {"not a member", PeerCredentials{1, 1000, 100, {27, 44}}, tunnel, Groups{{100, 27, 44}}, false, false,
         "not_in_group"},
        {"a uid without a user: the process's groups", PeerCredentials{1, 4000, 100, {tunnel}}, tunnel, std::nullopt,
         true, false, "member"},
        {"no group on the machine", PeerCredentials{1, 1000, 100, {tunnel}}, std::nullopt, Groups{{100}}, false, false,
         "no_group"},
        {"no credentials", std::nullopt, tunnel, std::nullopt, false, false, "unknown_peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto admission = admitPeer(c.peer, c.group, "halvovpn", c.database);
        EXPECT_EQ(admission.admitted, c.admitted);
        EXPECT_EQ(admission.privileged, c.privileged);
        EXPECT_EQ(admission.reason, c.reason);
        // An admitted peer gets an empty message, and every refused peer gets a message.
        EXPECT_EQ(admission.message.empty(), c.admitted) << "a refusal says what to do";
        EXPECT_EQ(admission.message.find("log in again"), std::string::npos) << "no new login is ever needed";
    }
}

TEST(PeerAdmissionTest, ThePeerOfASocketIsThisProcess) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd a(pair[0]), b(pair[1]);
    // One end of a socketpair reports this very process as its peer.
    const auto peer = readPeerCredentials(a.get());
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::getuid());
    EXPECT_EQ(peer->gid, ::getgid());
    // lookUpGroup resolves a name to its gid, and gives nullopt for a name that does not exist.
    EXPECT_EQ(lookUpGroup("root"), std::optional<gid_t>(0));
    EXPECT_EQ(lookUpGroup("no-such-group-halvo"), std::nullopt);
    // The database's groups of this user hold its primary group.
    const auto mine = lookUpUserGroups(::getuid());
    ASSERT_TRUE(mine.has_value());
    EXPECT_NE(std::find(mine->begin(), mine->end(), ::getgid()), mine->end());
    // A uid with no user in the database gives nullopt, not an empty list.
    EXPECT_EQ(lookUpUserGroups(static_cast<uid_t>(4'000'000'123)), std::nullopt);
}

}  // namespace
}  // namespace halvo
