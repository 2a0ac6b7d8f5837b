/*
 * Tests for CorePacketChannel, which carries packets between a device-side PacketFlow and a
 * core-side sink. HandFlow stands in for the device: the test completes each read by hand and the
 * flow records what is written with its address family. HeldSink stands in for the core and keeps
 * delivered batches until take() reports them through batchTaken. Fixture wires the flow, the
 * counters, the channel and the sink, then starts the channel. The tests cover delivery and
 * counting, drops counted as errors, the limit of kBatchesInFlight, writes towards the flow, and
 * detach waiting on a delivery already running.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/OpenVpnAdapter/CorePacketChannel.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;

// A flow whose reads the test completes by hand, and that records writes.
class HandFlow final : public PacketFlow {
public:
    // Only the latest completion is kept, and every request is counted, so tests can check that
    // the channel never asks again while a read is outstanding.
    void readPackets(ReadCompletion completion) override {
        std::lock_guard lock(mutex_);
        ++reads_;
        pending_ = std::move(completion);
        changed_.notify_all();
    }
    bool writePackets(std::span<const PacketBytes> packets, std::span<const PacketProtocol> protocols) override {
        std::lock_guard lock(mutex_);
        for (const auto& p : packets) written_.emplace_back(p.begin(), p.end());
        protocols_.insert(protocols_.end(), protocols.begin(), protocols.end());
        return accept;
    }

    // Completes the outstanding read with `batch`; false when none is asked for.
    bool complete(const std::vector<Packet>& batch) {
        // The completion is moved out and called after the lock is released, because the channel
        // may call readPackets again from inside it, and readPackets takes the same mutex.
        ReadCompletion completion;
        {
            std::lock_guard lock(mutex_);
            if (!pending_) return false;
            completion = std::move(*pending_);
            pending_.reset();
        }
        // The views point into `batch`, which outlives this synchronous call; every packet is
        // marked AF_INET, whatever its version nibble says.
        std::vector<PacketBytes> views(batch.begin(), batch.end());
        std::vector<PacketProtocol> protocols(batch.size(), AF_INET);
        completion(views, protocols);
        return true;
    }
    bool readAskedFor() {
        std::lock_guard lock(mutex_);
        return pending_.has_value();
    }
    int reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    std::vector<Packet> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    std::vector<PacketProtocol> protocols() {
        std::lock_guard lock(mutex_);
        return protocols_;
    }
    // Returned by writePackets; setting it to false makes the flow refuse the next writes.
    bool accept = true;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<ReadCompletion> pending_;
    int reads_ = 0;
    std::vector<Packet> written_;
    std::vector<PacketProtocol> protocols_;
};

// A sink that keeps the batches it is given until the test lets the core
// take them.
class HeldSink final : public CorePacketSink {
public:
    explicit HeldSink(CorePacketChannel& channel) : channel_(channel) {}
    // While `refuse` is set, nothing is kept; otherwise the bytes are copied, because the spans
    // only view the channel's buffers.
    bool deliver(std::span<const PacketBytes> packets) override {
        if (refuse) return false;
        std::vector<Packet> batch;
        for (const auto& p : packets) batch.emplace_back(p.begin(), p.end());
        batches.push_back(std::move(batch));
        ++held;
        return true;
    }
    // Acts as the core consuming one held batch; batchTaken lets the channel read again once fewer
    // than kBatchesInFlight batches are held.
    void take() {
        --held;
        channel_.batchTaken();
    }
    std::vector<std::vector<Packet>> batches;
    int held = 0;
    bool refuse = false;

private:
    CorePacketChannel& channel_;
};

// Fills `size` bytes and puts the IP version in the high nibble of byte 0, so version 6 gives 0x60
// and version 4 gives 0x40; the write test expects AF_INET6 for the first and AF_INET for the
// second.
Packet packet(std::uint8_t version, std::size_t size, std::uint8_t fill) {
    Packet p(size, fill);
    p[0] = static_cast<std::uint8_t>(version << 4);
    return p;
}

struct Fixture {
    std::shared_ptr<HandFlow> flow = std::make_shared<HandFlow>();
    std::shared_ptr<PacketFlowCounters> counters = std::make_shared<PacketFlowCounters>();
    // Members are built in declaration order, so the flow and counters exist before the channel,
    // and the channel exists before the sink that holds a reference to it.
    std::shared_ptr<CorePacketChannel> channel = CorePacketChannel::make(flow, counters);
    std::shared_ptr<HeldSink> sink = std::make_shared<HeldSink>(*channel);
    // start must run before any complete(): it is what asks the flow for the first read.
    Fixture() { channel->start(); }
};

TEST(CorePacketChannelTest, BatchesFromTheFlowReachTheAttachedSinkWholeAndAreCounted) {
    Fixture f;
    f.channel->attach(f.sink);
    const std::vector<Packet> batch = {packet(4, 60, 7), packet(6, 80, 8), packet(4, 1500, 9)};
    ASSERT_TRUE(f.flow->complete(batch));
    ASSERT_EQ(f.sink->batches.size(), 1u);
    EXPECT_EQ(f.sink->batches[0], batch);
    const auto stats = f.counters->statistics();
    EXPECT_EQ(stats.packetsOut, 3);
    EXPECT_EQ(stats.bytesOut, 60 + 80 + 1500);
    EXPECT_EQ(stats.errorsOut, 0);
    EXPECT_TRUE(f.flow->readAskedFor()) << "the next read is asked for at once";
}

// Three batches of two packets: one with no sink, one refused, and one after detach; all six count
// both as packets out and as errors out.
TEST(CorePacketChannelTest, WithoutASinkOrWithOneThatRefusesPacketsAreDroppedAsErrors) {
    Fixture f;
    const std::vector<Packet> batch = {packet(4, 40, 1), packet(4, 40, 2)};
    ASSERT_TRUE(f.flow->complete(batch));
    f.sink->refuse = true;
    f.channel->attach(f.sink);
    ASSERT_TRUE(f.flow->complete(batch));
    // Detached: the sink is not asked again.
    f.sink->refuse = false;
    f.channel->detach(f.sink.get());
    ASSERT_TRUE(f.flow->complete(batch));
    EXPECT_TRUE(f.sink->batches.empty());
    const auto stats = f.counters->statistics();
    EXPECT_EQ(stats.packetsOut, 6) << "they left the device all the same";
    EXPECT_EQ(stats.errorsOut, 6);
    EXPECT_TRUE(f.flow->readAskedFor());
}

TEST(CorePacketChannelTest, ReadingWaitsWhileTheCoreHasNotTakenItsBatches) {
    Fixture f;
    f.channel->attach(f.sink);
    // Holding kBatchesInFlight untaken batches is what stops further reads.
    for (int i = 0; i < CorePacketChannel::kBatchesInFlight; ++i) {
        ASSERT_TRUE(f.flow->complete({packet(4, 40, static_cast<std::uint8_t>(i))})) << i;
    }
    EXPECT_FALSE(f.flow->readAskedFor()) << "the device keeps its packets while the core is busy";
    const int reads = f.flow->reads();
    f.sink->take();
    EXPECT_TRUE(f.flow->readAskedFor());
    EXPECT_EQ(f.flow->reads(), reads + 1);
    // Taking the other one asks for nothing more: one read is outstanding.
    f.sink->take();
    EXPECT_EQ(f.flow->reads(), reads + 1);
    ASSERT_TRUE(f.flow->complete({packet(4, 40, 9)}));
    EXPECT_EQ(f.sink->batches.size(), static_cast<std::size_t>(CorePacketChannel::kBatchesInFlight) + 1);
}

TEST(CorePacketChannelTest, PacketsFromTheCoreReachTheFlowWithTheirFamiliesAndRefusalsAreErrors) {
    Fixture f;
    const std::vector<Packet> sent = {packet(4, 20, 1), packet(6, 1400, 2), packet(4, 65535, 3)};
    for (const auto& p : sent) EXPECT_TRUE(f.channel->write(p));
    EXPECT_EQ(f.flow->written(), sent);
    EXPECT_EQ(f.flow->protocols(), (std::vector<PacketProtocol>{AF_INET, AF_INET6, AF_INET}));
    f.flow->accept = false;
    EXPECT_FALSE(f.channel->write(packet(4, 40, 4)));
    // Only accepted writes count in: 20 + 1400 + 65535 = 66955 bytes over 3 packets; the refused
    // fourth packet counts only in errorsIn.
    const auto stats = f.counters->statistics();
    EXPECT_EQ(stats.packetsIn, 3);
    EXPECT_EQ(stats.bytesIn, 20 + 1400 + 65535);
    EXPECT_EQ(stats.errorsIn, 1);
}

// detach must block until a deliver already running on another thread has returned; the 200 ms
// sleep makes an early return find `done` still false.
TEST(CorePacketChannelTest, DetachWaitsForADeliveryUnderWay) {
    auto flow = std::make_shared<HandFlow>();
    auto channel = CorePacketChannel::make(flow, std::make_shared<PacketFlowCounters>());
    channel->start();
    // A sink that is slow to take its batch.
    struct SlowSink final : CorePacketSink {
        std::atomic<bool> inside{false}, done{false};
        bool deliver(std::span<const PacketBytes>) override {
            inside = true;
            std::this_thread::sleep_for(200ms);
            done = true;
            return false;
        }
    };
    auto sink = std::make_shared<SlowSink>();
    channel->attach(sink);
    std::thread reader([&] { flow->complete({packet(4, 40, 1)}); });
    while (!sink->inside) std::this_thread::sleep_for(1ms);
    // Reached only after deliver has been entered, so this call overlaps the delivery.
    channel->detach(sink.get());
    EXPECT_TRUE(sink->done) << "detach returned while the sink was still being called";
    reader.join();
}

}  // namespace
}  // namespace halvo
