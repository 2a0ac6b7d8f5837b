/*
 * Tests the atlas tap over a fake packet flow: packets pass through unchanged in both directions,
 * while counting happens only inside a lease that each snapshot opens. The fixture moves time by
 * adding to an atomic nanosecond clock and counts country-index loads, so tests can check when the
 * index loads and how reads (outbound) and accepted writes (inbound) are counted. A last test runs
 * readers, writers, snapshots and resets on several threads at once and checks that the totals
 * stay within bounds.
 */
#include "Tunnel/AtlasPacketFlow.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/NetworkExtension/tests/FakePacketFlow.h"
#include "Tunnel/tests/TunnelTestSupport.h"

namespace halvo {
namespace {

using namespace tunnel_tests;
using fakes::FakePacketFlow;
using fakes::PacketBatch;

// Nanoseconds per second; the tap's clock is in nanoseconds, since the lease constant is added
// straight to now.
constexpr std::uint64_t kSecond = 1'000'000'000ULL;

class TapTest : public ::testing::Test {
protected:
    // The fixture's loader always succeeds with tinyIndex and bumps loads, so tests can tell
    // whether and how often the index was loaded.
    void SetUp() override { tap = makeTap([this] { ++loads; return std::optional(tinyIndex()); }); }

    std::shared_ptr<AtlasPacketFlow> makeTap(AtlasPacketFlow::CountryLoader loader) {
        AtlasPacketFlow::Options options;
        // The tap reads the fixture's atomic now, so a test moves time simply by adding to it.
        options.clock = [this] { return now.load(); };
        options.loadCountries = std::move(loader);
        return AtlasPacketFlow::create(flow, std::move(options));
    }

    // Reads one batch through the tap as the adapter does; returns what the
    // adapter's handler received.
    PacketBatch read(AtlasPacketFlow& through, const PacketBatch& batch) {
        PacketBatch received;
        // The handler is registered before deliver so the batch has a pending read to complete;
        // packets are copied out so the result outlives the call.
        through.readPackets([&](std::span<const PacketBytes> packets, std::span<const PacketProtocol> protocols) {
            for (std::size_t i = 0; i < packets.size(); ++i)
                received.add(std::vector<std::uint8_t>(packets[i].begin(), packets[i].end()), protocols[i]);
        });
        EXPECT_TRUE(flow->deliver(batch));
        return received;
    }
    PacketBatch read(const PacketBatch& batch) { return read(*tap, batch); }

    AtlasTrafficSnapshot snapshot(AtlasPacketFlow& of) {
        auto bytes = of.snapshot();
        EXPECT_TRUE(bytes.has_value());
        // Snapshots arrive as JSON bytes; decoding checks the format, and a failed decode yields
        // an empty snapshot so the test goes on with failed expectations.
        auto decoded = AtlasTrafficSnapshot::fromJSONText(std::string(bytes->begin(), bytes->end()));
        EXPECT_TRUE(decoded.has_value());
        return decoded.value_or(AtlasTrafficSnapshot{});
    }
    AtlasTrafficSnapshot snapshot() { return snapshot(*tap); }

public:
    static PacketBatch outboundBatch() {
        PacketBatch batch;
        batch.add(PacketBuilder::v4(kDevice, ipv4(8, 8, 8, 8)).size(100).build(), AF_INET);
        batch.add(PacketBuilder::v6(kDevice6, kCloud6).size(120).build(), AF_INET6);
        return batch;
    }
    static PacketBatch inboundBatch() {
        PacketBatch batch;
        // One 700-byte IPv4 packet to the device, which is counted under its source 192.0.2.4.
        batch.add(PacketBuilder::v4(ipv4(192, 0, 2, 4), kDevice).size(700).build(), AF_INET);
        return batch;
    }

protected:
    // Starts at 5000 s, in nanoseconds.
    std::atomic<std::uint64_t> now{5000 * kSecond};
    std::atomic<int> loads{0};
    std::shared_ptr<FakePacketFlow> flow = std::make_shared<FakePacketFlow>();
    std::shared_ptr<AtlasPacketFlow> tap;
};

TEST_F(TapTest, PassesPacketsThroughUnchangedAndCountsNothingBeforeTheFirstSnapshot) {
    const auto out = outboundBatch();
    const auto received = read(out);
    EXPECT_EQ(received.storage(), out.storage());
    EXPECT_EQ(std::vector<PacketProtocol>(received.protocols().begin(), received.protocols().end()),
              (std::vector<PacketProtocol>{AF_INET, AF_INET6}));
    const auto in = inboundBatch();
    EXPECT_TRUE(tap->writePackets(in.packets(), in.protocols()));
    EXPECT_EQ(flow->written(), in.storage());

    EXPECT_EQ(loads.load(), 0);  // no lease yet: the index is not even loaded
    const auto first = snapshot();
    EXPECT_EQ(first.activity.packets, 0);
    EXPECT_TRUE(first.destinations->empty());
}

TEST_F(TapTest, ReadsCountAsOutboundAndAcceptedWritesAsInbound) {
    (void)snapshot();
    read(outboundBatch());
    const auto in = inboundBatch();
    EXPECT_TRUE(tap->writePackets(in.packets(), in.protocols()));
    flow->acceptWrites = false;
    // 3 packets are expected below: 2 from the read plus the 1 accepted write.
    EXPECT_FALSE(tap->writePackets(in.packets(), in.protocols()));  // refused: returned as is, not counted

    // One second on, still inside the 4.5 s lease.
    now += kSecond;
    const auto s = snapshot();
    EXPECT_EQ(s.activity.packets, 3);
    ASSERT_EQ(s.destinations->size(), 3u);
    // Listed here with 700 bytes first, then the 120-byte IPv6 and the 100-byte IPv4 destinations.
    EXPECT_EQ(s.destinations->at(0).address, "192.0.2.4");  // the source of the inbound packet
    EXPECT_EQ(s.destinations->at(0).bytes, 700);
    EXPECT_EQ(s.destinations->at(1).address, "2606:4700::1111");
    EXPECT_EQ(s.destinations->at(2).address, "8.8.8.8");
    ASSERT_TRUE(s.probe.has_value());
    EXPECT_EQ(s.probe->address, "8.8.8.8");
    EXPECT_EQ(loads.load(), 1);
}

TEST_F(TapTest, LeaseRunsForFourAndAHalfSecondsFromEachSnapshot) {
    (void)snapshot();
    // The lease constant minus one nanosecond still lies inside the lease.
    now += AtlasTrafficAccumulator::kLeaseNanoseconds - 1;
    read(outboundBatch());  // counted: one nanosecond left
    now += 1;
    read(outboundBatch());  // not counted: the lease ended
    const auto late = snapshot();
    EXPECT_EQ(late.activity.packets, 0);  // 4.5 s after the previous one: the first lease's counts are dropped

    now += kSecond;
    read(outboundBatch());
    // Only the single read one second into the new lease counts: 2 packets.
    EXPECT_EQ(snapshot().activity.packets, 2);
}

TEST_F(TapTest, ResetStopsCountingUntilTheNextSnapshot) {
    (void)snapshot();
    read(outboundBatch());
    // The read and write after the reset are dropped, so the snapshot shows 0; that snapshot opens
    // a new lease, and the next read counts 2.
    tap->reset();
    read(outboundBatch());
    const auto in = inboundBatch();
    EXPECT_TRUE(tap->writePackets(in.packets(), in.protocols()));
    EXPECT_EQ(snapshot().activity.packets, 0);
    read(outboundBatch());
    now += kSecond;
    EXPECT_EQ(snapshot().activity.packets, 2);
    EXPECT_EQ(loads.load(), 1);  // the index stays loaded
}

TEST_F(TapTest, AnEmptyBatchInALeaseLoadsTheIndexOnce) {
    (void)snapshot();
    // Even an empty batch inside a lease loads the index; later reads reuse it.
    read(PacketBatch{});
    EXPECT_EQ(loads.load(), 1);
    EXPECT_TRUE(tap->countriesLoaded());
    read(outboundBatch());
    read(PacketBatch{});
    EXPECT_EQ(loads.load(), 1);
}

TEST_F(TapTest, AMissingIndexIsNeverRetriedAndLeavesPacketsUnlocated) {
    // This loader never finds an index, and counts how often it was asked.
    std::atomic<int> failedLoads{0};
    auto withoutIndex = makeTap([&] {
        ++failedLoads;
        return std::optional<AtlasCountryIndex>();
    });
    (void)snapshot(*withoutIndex);
    read(*withoutIndex, outboundBatch());
    read(*withoutIndex, outboundBatch());
    now += kSecond;
    const auto s = snapshot(*withoutIndex);
    EXPECT_EQ(failedLoads.load(), 1);
    // Both reads' 4 packets count as activity and as unlocated, none as per-country traffic, and
    // the loader ran only once.
    EXPECT_EQ(s.unlocatedPackets, 4);
    EXPECT_EQ(s.activity.packets, 4);
    EXPECT_TRUE(s.traffic.empty());
}

TEST_F(TapTest, TheAdaptersHandlerRunsEvenWhenTheTapIsGone) {
    // The handler is registered through the tap, and the tap is dropped before the batch arrives.
    bool handled = false;
    tap->readPackets([&](std::span<const PacketBytes> packets, std::span<const PacketProtocol>) {
        handled = packets.size() == 2;
    });
    tap.reset();
    EXPECT_TRUE(flow->deliver(outboundBatch()));
    EXPECT_TRUE(handled);
}

TEST_F(TapTest, TheIndexLoadsOutsideThePacketLock) {
    // A slow load on a counting thread must not hold up snapshots or resets.
    std::promise<void> loading;
    std::promise<void> release;
    // Shared, so the loader lambda can hold a copy of the future.
    auto releaseFuture = release.get_future().share();
    auto slow = makeTap([&, releaseFuture] {
        loading.set_value();
        releaseFuture.wait();
        return std::optional(tinyIndex());
    });
    (void)snapshot(*slow);
    const auto in = inboundBatch();
    // This write falls inside the lease, so it starts the index load and blocks in the loader.
    std::thread counter([&] { (void)slow->writePackets(in.packets(), in.protocols()); });
    loading.get_future().wait();
    slow->reset();                             // would deadlock if the load held the lock
    EXPECT_EQ(snapshot(*slow).activity.packets, 0);  // and this opens a new lease
    release.set_value();
    counter.join();
    now += kSecond;
    // Once released, the blocked write finishes and counts in the lease opened by the mid-load
    // snapshot.
    EXPECT_EQ(snapshot(*slow).activity.packets, 1);  // counted once the index was there
}

// A flow whose reads complete at once on the reading thread, so any number
// of threads can read through one tap at the same time.
class EchoFlow : public PacketFlow {
public:
    // Every read hands over the same batch, and every write is accepted.
    explicit EchoFlow(PacketBatch batch) : batch_(std::move(batch)) {}
    void readPackets(ReadCompletion completion) override { completion(batch_.packets(), batch_.protocols()); }
    bool writePackets(std::span<const PacketBytes>, std::span<const PacketProtocol>) override { return true; }

private:
    const PacketBatch batch_;
};

TEST(TapConcurrencyTest, ReadersWritersSnapshotsAndResetsAtOnce) {
    // Meant for ThreadSanitizer runs too; here it checks that counts add up.
    auto flow = std::make_shared<EchoFlow>(TapTest::outboundBatch());
    // No clock is given here.
    auto tap = AtlasPacketFlow::create(flow, {.clock = {}, .loadCountries = [] { return std::optional(tinyIndex()); }});
    (void)tap->snapshot();

    constexpr int kRounds = 3000;
    std::atomic<bool> done{false};
    // Only the snapshot thread writes counted before it is joined, so it need not be atomic.
    std::int64_t counted = 0;
    std::vector<std::thread> threads;
    // Two writers each write 16 IPv4 packets per round, with sources spread by adding i*97 to
    // 8.w.0.0.
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            PacketBatch batch;
            for (std::uint32_t i = 0; i < 16; ++i)
                batch.add(PacketBuilder::v4(ipv4(8, static_cast<std::uint8_t>(w), 0, 0) + i * 97, kDevice).build(),
                          AF_INET);
            for (int r = 0; r < kRounds; ++r) (void)tap->writePackets(batch.packets(), batch.protocols());
        });
    }
    std::atomic<std::int64_t> handed{0};
    // Two readers each read the 2-packet echo batch kRounds times.
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i)
                tap->readPackets([&](std::span<const PacketBytes> packets, std::span<const PacketProtocol>) {
                    handed += static_cast<std::int64_t>(packets.size());
                });
        });
    }
    std::thread snapshots([&] {
        int round = 0;
        while (!done.load()) {
            auto bytes = tap->snapshot();
            ASSERT_TRUE(bytes.has_value());
            auto s = AtlasTrafficSnapshot::fromJSONText(std::string(bytes->begin(), bytes->end()));
            ASSERT_TRUE(s.has_value());
            counted += s->activity.packets;
            // Every 64th snapshot resets, dropping counts in flight between leases.
            if (++round % 64 == 0) tap->reset();
        }
    });
    for (auto& t : threads) t.join();
    done = true;
    snapshots.join();
    auto last = tap->snapshot();
    ASSERT_TRUE(last.has_value());
    counted += AtlasTrafficSnapshot::fromJSONText(std::string(last->begin(), last->end()))->activity.packets;
    // 2 readers × 3000 rounds × 2 packets = 12000 handed to handlers.
    EXPECT_EQ(handed.load(), 2 * kRounds * 2);
    // At most 96000 written plus 12000 read packets; fewer, since resets and gaps between leases
    // drop counts.
    EXPECT_LE(counted, 2 * kRounds * 16 + 2 * kRounds * 2);
}

}  // namespace
}  // namespace halvo
