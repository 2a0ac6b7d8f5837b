// What the tunnel service tells the journal: a network change the system
// refused (a TUN device here), a recovery that could not undo something, the
// owner of each tunnel, and refused peers only so often.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "Platform/NetworkExtension/ExtensionProviderHost.h"
#include "Platform/NetworkExtension/ProviderExtensionMode.h"
#include "Platform/NetworkExtension/ServiceJournal.h"
#include "Platform/NetworkExtension/TunDevicePacketFlow.h"

namespace halvo {
namespace {

// Starts what it is asked to start and hands its settings to the host, as
// the OpenVPN provider does once its session asks for them.
class JournalTestProvider : public PacketTunnelProviderBase {
public:
    using PacketTunnelProviderBase::PacketTunnelProviderBase;
    // The completion is kept and not called, so the tunnel stays starting while the test applies
    // settings and later decides how the start ends.
    void startTunnel(std::optional<ProviderStartOptions>, StartCompletion completion) override {
        startCompletion = std::move(completion);
    }
    void stopTunnel(ProviderStopReason, StopCompletion completion) override { completion(); }
    void handleAppMessage(std::vector<std::uint8_t>, MessageCompletion) override {}
    StartCompletion startCompletion;
};

class ServiceJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every journal line goes into lines; TearDown clears the sink so that later tests do not
        // write through a dangling fixture.
        setJournalSinkForTesting([this](const std::string& line) { lines.push_back(line); });
    }
    void TearDown() override { setJournalSinkForTesting(nullptr); }

    // Exactly one matching line is required, so a duplicated journal entry also fails.
    bool saidOnce(const std::string& text) const {
        int count = 0;
        for (const auto& line : lines) count += line.find(text) != std::string::npos;
        return count == 1;
    }

    std::vector<std::string> lines;
};

TEST_F(ServiceJournalTest, ARefusedTunDeviceIsToldWithItsOwnerAndErrno) {
    MainLoop loop{MainLoop::Mode::virtualClock};
    // A control file that refuses TUNSETIFF, as /dev/net/tun does without
    // CAP_NET_ADMIN.
    TunDevicePacketFlow::Options deviceOptions;
    deviceOptions.controlPath = "/dev/null";
    auto device = std::make_shared<TunDevicePacketFlow>(deviceOptions);
    ExtensionProviderHost::Options options;
    options.loop = &loop;
    // The settings step opens the device and hands its result to the completion, so the device's
    // refusal is the error the host reports.
    options.applySettings = [device](const std::optional<PacketTunnelNetworkSettings>&,
                                     NetworkSettingsCompletion completion) { completion(device->open()); };
    auto host = ExtensionProviderHost::make(options);
    auto provider = std::make_shared<JournalTestProvider>(host);
    host->run(provider, nullptr);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd application(pair[1]);
    // The peer is admitted with uid 1000, the owner that the journal lines below must name.
    host->addClient(UniqueFd(pair[0]), PeerAdmission{true, false, 1000, "member", ""});
    const auto start = *encodeFrame(AppToExtensionMessage{StartTunnelRequest{std::nullopt}});
    ASSERT_EQ(::send(application.get(), start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
    // This waits until the start request has crossed the socket and reached the provider.
    ASSERT_TRUE(loop.runUntil([&] { return static_cast<bool>(provider->startCompletion); }, std::chrono::seconds(5)));

    std::optional<std::optional<PlatformError>> answer;
    host->setTunnelNetworkSettings(PacketTunnelNetworkSettings{},
                                   [&](std::optional<PlatformError> error) { answer = std::move(error); });
    ASSERT_TRUE(loop.runUntil([&] { return answer.has_value(); }, std::chrono::seconds(5)));
    // The outer optional says the completion ran; the inner one holds the error.
    ASSERT_TRUE(answer->has_value()) << "the device was refused";

    EXPECT_TRUE(saidOnce("HalvoVpnSystemTunnel: starting a tunnel for uid 1000"));
    EXPECT_TRUE(saidOnce("HalvoVpnSystemTunnel: the tunnel of uid 1000 could not set up the network: TUNSETIFF: "))
        << testing::PrintToString(lines);
    // The errno in the journal must be the code of the error that came back.
    EXPECT_TRUE(saidOnce("(errno " + std::to_string((*answer)->code) + ")")) << testing::PrintToString(lines);

    // Failing the start ends the tunnel, which clears the owner and should log the end once.
    provider->startCompletion(ProviderError{"HalvoVpnPacketTunnel", 1, "no network"});
    ASSERT_TRUE(loop.runUntil([&] { return !host->tunnelOwner(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(saidOnce("HalvoVpnSystemTunnel: the tunnel of uid 1000 ended"));
    // Posted work is drained before the host and the loop go out of scope.
    loop.runUntilIdle();
}

TEST_F(ServiceJournalTest, ARecoveryThatCouldNotUndoIsToldAndASuccessfulOneIsNot) {
    ProviderServiceOptions quiet{[] { return std::optional<PlatformError>(); }};
    // Recovery that returns no error must leave the journal empty.
    recoverLeftoversAndTell(quiet);
    EXPECT_TRUE(lines.empty());

    ProviderServiceOptions failing{[] {
        return std::optional<PlatformError>(PlatformError{
            "HalvoTunnelSettings", 8, "Could not undo: route 203.0.113.0/24 dev utun0: Operation not permitted."});
    }};
    recoverLeftoversAndTell(failing);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "HalvoVpnSystemTunnel: could not undo everything a previous run left on this machine: Could not undo: "
              "route 203.0.113.0/24 dev utun0: Operation not permitted.");
}

TEST_F(ServiceJournalTest, OneLinePerEventWithoutLineBreaks) {
    // The line break becomes a space and the prefix is added, so the event stays on one line.
    journalLine("first\nsecond");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "HalvoVpnSystemTunnel: first second");
    // The error's code is appended to its text as the errno.
    EXPECT_EQ(journalErrorText(PlatformError{"NSPOSIXErrorDomain", 1, "TUNSETIFF: Operation not permitted"}),
              "TUNSETIFF: Operation not permitted (errno 1)");
}

TEST(JournalRateLimitTest, RefusedPeersAreToldOncePerUserAndMinuteWithinACap) {
    // The window is 60 seconds, with 3 users per window. At 0, 30 and 31, users 1000, 1001 and
    // 1002 fill the cap, so 1003 at 32 is refused. Past 60 a new window starts, so both 1000 and
    // 1003 are allowed again.
    JournalRateLimit limit(60, 3);
    EXPECT_TRUE(limit.allow(1000, 0));
    EXPECT_FALSE(limit.allow(1000, 30)) << "the same user again within the minute";
    EXPECT_TRUE(limit.allow(1001, 30));
    EXPECT_TRUE(limit.allow(1002, 31));
    EXPECT_FALSE(limit.allow(1003, 32)) << "the cap for all users";
    EXPECT_TRUE(limit.allow(1000, 61)) << "a new minute";
    EXPECT_TRUE(limit.allow(1003, 62));
}

}  // namespace
}  // namespace halvo
