#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/OpenVpnAdapter/CorePacketChannel.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

// A flow that records what is written to it, answering `accept`.
class RecordingFlow final : public PacketFlow {
public:
    void readPackets(ReadCompletion) override {}
    bool writePackets(std::span<const PacketBytes> packets, std::span<const PacketProtocol> protocols) override {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<std::uint8_t>> batch;
        for (const auto& p : packets) batch.emplace_back(p.begin(), p.end());
        batches_.push_back(std::move(batch));
        protocols_.insert(protocols_.end(), protocols.begin(), protocols.end());
        changed_.notify_all();
        return accept;
    }
    // All packets written so far, once at least `count` have come.
    std::vector<std::vector<std::uint8_t>> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return total() >= count; });
        std::vector<std::vector<std::uint8_t>> all;
        for (const auto& b : batches_) all.insert(all.end(), b.begin(), b.end());
        return all;
    }
    std::vector<PacketProtocol> protocols() {
        std::lock_guard lock(mutex_);
        return protocols_;
    }
    bool accept = true;

private:
    std::size_t total() const {
        std::size_t n = 0;
        for (const auto& b : batches_) n += b.size();
        return n;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::vector<std::uint8_t>>> batches_;
    std::vector<PacketProtocol> protocols_;
};

// The channel counts a batch once the flow has answered for it: a moment
// after the flow saw it.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

std::vector<std::uint8_t> packet(std::uint8_t version, std::size_t size, std::uint8_t fill) {
    std::vector<std::uint8_t> p(size, fill);
    p[0] = static_cast<std::uint8_t>(version << 4);
    return p;
}

struct Fixture {
    std::shared_ptr<RecordingFlow> flow = std::make_shared<RecordingFlow>();
    std::shared_ptr<PacketFlowCounters> counters = std::make_shared<PacketFlowCounters>();
    std::unique_ptr<CorePacketChannel> channel;
    int core = -1;

    Fixture() {
        auto opened = CorePacketChannel::open(flow, counters);
        EXPECT_TRUE(opened);
        if (opened) {
            channel = std::move(opened->channel);
            core = opened->coreEnd;
        }
    }
    ~Fixture() {
        channel.reset();
        if (core >= 0) ::close(core);
    }
};

TEST(CorePacketChannelTest, PacketsFromTheCoreReachTheFlowWholeWithTheirFamilies) {
    Fixture f;
    ASSERT_GE(f.core, 0);
    const std::vector<std::vector<std::uint8_t>> sent = {packet(4, 20, 1), packet(6, 1400, 2), packet(4, 65535, 3)};
    for (const auto& p : sent) ASSERT_EQ(::send(f.core, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
    EXPECT_EQ(f.flow->waitFor(3), sent);
    EXPECT_EQ(f.flow->protocols(), (std::vector<PacketProtocol>{AF_INET, AF_INET6, AF_INET}));
    EXPECT_TRUE(eventually([&] { return f.counters->statistics().packetsIn == 3; }));
    const auto stats = f.counters->statistics();
    EXPECT_EQ(stats.packetsIn, 3);
    EXPECT_EQ(stats.bytesIn, 20 + 1400 + 65535);
    EXPECT_EQ(stats.errorsIn, 0);
}

TEST(CorePacketChannelTest, ABatchFromTheFlowReachesTheCorePacketByPacket) {
    Fixture f;
    ASSERT_GE(f.core, 0);
    const std::vector<std::vector<std::uint8_t>> batch = {packet(4, 60, 7), packet(6, 80, 8), packet(4, 1500, 9)};
    std::vector<PacketBytes> views(batch.begin(), batch.end());
    ASSERT_TRUE(f.channel->send(views));
    for (const auto& expected : batch) {
        std::vector<std::uint8_t> buffer(70000);
        const ssize_t n = ::recv(f.core, buffer.data(), buffer.size(), 0);
        ASSERT_EQ(n, static_cast<ssize_t>(expected.size()));
        buffer.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(buffer, expected);
    }
    const auto stats = f.counters->statistics();
    EXPECT_EQ(stats.packetsOut, 3);
    EXPECT_EQ(stats.bytesOut, 60 + 80 + 1500);
}

TEST(CorePacketChannelTest, RefusedWritesAndAGoneCoreAreCountedAsErrors) {
    Fixture f;
    ASSERT_GE(f.core, 0);
    f.flow->accept = false;
    const auto p = packet(4, 40, 1);
    ASSERT_EQ(::send(f.core, p.data(), p.size(), 0), 40);
    f.flow->waitFor(1);
    EXPECT_TRUE(eventually([&] { return f.counters->statistics().errorsIn == 1; }));
    EXPECT_EQ(f.counters->statistics().packetsIn, 0);

    ::close(std::exchange(f.core, -1));
    std::vector<PacketBytes> views = {p, p};
    EXPECT_FALSE(f.channel->send(views));
    EXPECT_EQ(f.counters->statistics().errorsOut, 2);
    EXPECT_EQ(f.counters->statistics().packetsOut, 2) << "they left the device all the same";
    EXPECT_EQ(f.counters->statistics().bytesOut, 80);
}

TEST(CorePacketChannelTest, CloseEndsTheThreadEvenWhileTheCoreKeepsItsEnd) {
    Fixture f;
    ASSERT_GE(f.core, 0);
    f.channel->close();
    f.channel->close();  // again: nothing more
    // No more packets reach the flow, and the core sees the end.
    const auto p = packet(4, 40, 1);
    ::send(f.core, p.data(), p.size(), MSG_NOSIGNAL);
    std::uint8_t byte;
    EXPECT_EQ(::recv(f.core, &byte, 1, 0), 0);
}

}  // namespace
}  // namespace halvo
