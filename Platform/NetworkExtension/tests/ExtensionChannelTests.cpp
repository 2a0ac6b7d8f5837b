/*
 * Tests ExtensionChannel over real Unix socket pairs driven by a virtual-clock MainLoop. The cases
 * cover frames crossing in order through partial writes, a peer's clean close, corrupt or cut
 * streams closing with a coded error, and a frame handler releasing its own channel. The fixture
 * opens end a in SetUp and keeps the other descriptor raw, so a test either writes bytes to it
 * directly or wraps it as end b.
 */
#include "Platform/NetworkExtension/ExtensionChannel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Platform/NetworkExtension/ExtensionMessages.h"

namespace halvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Both ends of a socketpair, each an ExtensionChannel on one virtual loop.
class ExtensionChannelTest : public ::testing::Test {
protected:
    struct End {
        std::shared_ptr<ExtensionChannel> channel;
        std::vector<Bytes> bodies;
        std::vector<std::optional<PlatformError>> closes;
    };

    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        open(a, UniqueFd(pair[0]));
        rawPeer = UniqueFd(pair[1]);
    }

    // The handlers capture end by reference, so the End must outlive its channel; the fixture
    // members do.
    void open(End& end, UniqueFd fd) {
        end.channel = ExtensionChannel::open(
            loop, std::move(fd), [&end](std::span<const std::uint8_t> body) { end.bodies.emplace_back(body.begin(), body.end()); },
            [&end](std::optional<PlatformError> error) { end.closes.push_back(std::move(error)); });
    }
    void openPeer() { open(b, std::move(rawPeer)); }
    bool runUntil(const std::function<bool()>& done) { return loop.runUntil(done, std::chrono::seconds(5)); }

    MainLoop loop{MainLoop::Mode::virtualClock};
    End a, b;
    UniqueFd rawPeer;
};

TEST_F(ExtensionChannelTest, LargeFramesCrossInOrderThroughPartialWrites) {
    openPeer();
    ProviderStartOptions options;
    // A 1 MiB text makes a frame larger than a socket buffer takes in one write, so part of it has
    // to wait in the channel's queue.
    options.emplace("ovpn", StartOptionValue::text(std::string(1'048'576, 'p')));
    auto big = *encodeFrame(AppToExtensionMessage{StartTunnelRequest{options}});
    auto small = *encodeFrame(AppToExtensionMessage{StopTunnelRequest{1}});
    ASSERT_TRUE(a.channel->send(big));
    ASSERT_TRUE(a.channel->send(small));
    EXPECT_GT(a.channel->queuedBytes(), 0u) << "a socket buffer does not take a 1 MiB frame at once";
    ASSERT_TRUE(runUntil([&] { return b.bodies.size() == 2; }));
    // Delivered bodies drop the frame's 4-byte length prefix.
    EXPECT_EQ(b.bodies[0], Bytes(big.begin() + 4, big.end()));
    EXPECT_EQ(b.bodies[1], Bytes(small.begin() + 4, small.end()));
    EXPECT_EQ(a.channel->queuedBytes(), 0u);
    EXPECT_TRUE(a.closes.empty());
    EXPECT_TRUE(b.closes.empty());
}

TEST_F(ExtensionChannelTest, PeerCloseDeliversWhatCameFirstThenClosesCleanly) {
    openPeer();
    ASSERT_TRUE(b.channel->send(*encodeFrame(ExtensionToAppMessage{StopTunnelDone{}})));
    b.channel->finishWriting();
    EXPECT_FALSE(b.channel->send(*encodeFrame(ExtensionToAppMessage{StopTunnelDone{}})))
        << "nothing is sent after finishWriting()";
    ASSERT_TRUE(runUntil([&] { return !a.closes.empty(); }));
    EXPECT_EQ(a.bodies.size(), 1u);
    // A clean close reports nullopt, only once, after the frame sent before it.
    EXPECT_EQ(a.closes, (std::vector<std::optional<PlatformError>>{std::nullopt}));
    EXPECT_FALSE(a.channel->isOpen());
    EXPECT_FALSE(a.channel->send({0, 0, 0, 1, 0x82}));
}

TEST_F(ExtensionChannelTest, CorruptOrCutStreamsCloseWithTheirError) {
    struct Case {
        const char* name;
        Bytes bytes;
        int code;
    };
    // Each case writes raw bytes and then closes the writer. The bytes are a length prefix above
    // the cap, a zero length, and a prefix promising 9 body bytes with only one byte after it.
    const Case cases[] = {
        {"length beyond the cap", {0x01, 0x00, 0x00, 0x01}, kExtensionFrameTooLarge},
        {"zero length", {0, 0, 0, 0}, kExtensionFrameEmpty},
        {"stream cut inside a frame", {0, 0, 0, 9, 0x81}, kExtensionStreamTruncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs again for each case to get a fresh pair, and a is cleared at the end so the
        // next case starts with no bodies or closes.
        SetUp();
        ASSERT_EQ(::write(rawPeer.get(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        rawPeer.reset();
        ASSERT_TRUE(runUntil([&] { return !a.closes.empty(); }));
        ASSERT_EQ(a.closes.size(), 1u);
        ASSERT_TRUE(a.closes[0].has_value());
        EXPECT_EQ(a.closes[0]->code, c.code);
        EXPECT_TRUE(a.bodies.empty());
        a = End{};
    }
}

TEST_F(ExtensionChannelTest, HandlerMayDropTheLastReferenceToItsChannel) {
    // A channel whose frame handler lets go of it while more frames wait.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd writer(pair[0]);
    std::shared_ptr<ExtensionChannel> held;
    int frames = 0;
    held = ExtensionChannel::open(
        loop, UniqueFd(pair[1]),
        [&](std::span<const std::uint8_t>) {
            ++frames;
            held.reset();
        },
        nullptr);
    auto two = *encodeFrame(ExtensionToAppMessage{StopTunnelDone{}});
    // Both frames go in one write, so the second is already waiting when the handler drops the
    // channel.
    auto both = two;
    both.insert(both.end(), two.begin(), two.end());
    ASSERT_EQ(::write(writer.get(), both.data(), both.size()), static_cast<ssize_t>(both.size()));
    ASSERT_TRUE(runUntil([&] { return held == nullptr; }));
    // Lets any work still queued run after the release. At least one frame is required, since
    // whether the second is delivered is left open.
    loop.runUntilIdle();
    EXPECT_GE(frames, 1);
}

}  // namespace
}  // namespace halvo
