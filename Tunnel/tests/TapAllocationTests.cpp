// Counting a batch allocates nothing once the tables exist. This program
// replaces the global allocator, so it is a test binary of its own.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "Platform/NetworkExtension/tests/FakePacketFlow.h"
#include "Tunnel/AtlasPacketFlow.h"
#include "Tunnel/tests/TunnelTestSupport.h"

namespace {
// Only allocations of the thread that armed the counter are counted.
thread_local bool counting = false;
std::atomic<std::size_t> allocations{0};
}  // namespace

// These replace the global operators; the compiler cannot see that malloc
// and free belong together here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace halvo {
namespace {

using namespace tunnel_tests;
using fakes::FakePacketFlow;
using fakes::PacketBatch;

class Counting {
public:
    Counting() {
        allocations = 0;
        counting = true;
    }
    ~Counting() { counting = false; }
    std::size_t count() const { return allocations.load(); }
};

// A mixed batch: located and unlocated IPv4 and IPv6, an HTTPS probe, a
// malformed packet.
PacketBatch mixedBatch(std::uint32_t salt, bool outbound) {
    PacketBatch batch;
    for (std::uint32_t i = 0; i < 64; ++i) {
        const std::uint32_t remote = (i % 5 == 0 ? ipv4(10, 0, 0, 0) : ipv4(8, 0, 0, 0)) + salt * 64 + i;
        std::vector<std::uint8_t> packet;
        if (i % 4 == 3) {
            const V6 r{0x2001486000000000ULL, salt * 64 + i};
            packet = outbound ? PacketBuilder::v6(kDevice6, r).build() : PacketBuilder::v6(r, kDevice6).build();
        } else if (i == 10) {
            packet = {0x45, 0x00};  // too short: ignored
        } else {
            packet = outbound ? PacketBuilder::v4(kDevice, remote).build() : PacketBuilder::v4(remote, kDevice).build();
        }
        batch.add(std::move(packet), (i % 4 == 3) ? AF_INET6 : AF_INET);
    }
    return batch;
}

TEST(TapAllocationTest, CountingRepeatedBatchesAllocatesNothing) {
    auto flow = std::make_shared<FakePacketFlow>();
    flow->captureWrites = false;
    std::uint64_t now = 1'000'000'000'000ULL;
    auto tap = AtlasPacketFlow::create(flow, {.clock = [&now] { return now; },
                                              .loadCountries = [] { return std::optional(tinyIndex()); }});
    std::vector<PacketBatch> outbound, inbound;
    for (std::uint32_t s = 0; s < 8; ++s) {
        outbound.push_back(mixedBatch(s, true));
        inbound.push_back(mixedBatch(s, false));
    }
    auto handler = [](std::span<const PacketBytes>, std::span<const PacketProtocol>) {};
    auto round = [&](std::size_t& readsDone) {
        for (std::size_t b = 0; b < outbound.size(); ++b) {
            flow->deliver(outbound[b]);  // the read asked for before the round
            tap->readPackets(handler);
            ++readsDone;
            ASSERT_TRUE(tap->writePackets(inbound[b].packets(), inbound[b].protocols()));
        }
    };

    // Warm up: both interval buffers and the cache get their storage.
    std::size_t reads = 0;
    tap->readPackets(handler);
    for (int interval = 0; interval < 3; ++interval) {
        ASSERT_TRUE(tap->snapshot().has_value());
        round(reads);
        now += 1'000'000'000ULL;
    }
    ASSERT_TRUE(tap->snapshot().has_value());

    // Steady state: only the counting is measured; the read hand-off's own
    // completion object belongs to the adapter's side of each read.
    std::size_t counted = 0;
    for (int repeat = 0; repeat < 20; ++repeat) {
        for (std::size_t b = 0; b < outbound.size(); ++b) {
            {
                Counting scope;
                flow->deliver(outbound[b]);
                ASSERT_TRUE(tap->writePackets(inbound[b].packets(), inbound[b].protocols()));
                counted += scope.count();
            }
            tap->readPackets(handler);
        }
    }
    EXPECT_EQ(counted, 0u);

    // The counts are real.
    const auto bytes = tap->snapshot();
    ASSERT_TRUE(bytes.has_value());
    const auto snapshot = AtlasTrafficSnapshot::fromJSONText(std::string(bytes->begin(), bytes->end()));
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->activity.packets, 20 * 8 * 2 * 63);
    EXPECT_GT(snapshot->unlocatedPackets, 0);
}

TEST(TapAllocationTest, TheAccumulatorAloneAllocatesNothingAcrossIntervals) {
    AtlasTrafficAccumulator traffic;
    const auto batch = mixedBatch(3, true);
    std::uint64_t now = 1'000'000'000'000ULL;
    AtlasTrafficAccumulator::Interval spare;
    for (int warm = 0; warm < 3; ++warm) {
        traffic.takeInterval(now, spare);
        for (const auto& p : batch.packets()) traffic.record(p, true, &tinyIndex());
        now += 1'000'000'000ULL;
    }
    std::size_t counted = 0;
    {
        Counting scope;
        for (int i = 0; i < 100; ++i) {
            traffic.takeInterval(now, spare);  // swapping an interval out is free too
            for (const auto& p : batch.packets()) traffic.record(p, i % 2 == 0, &tinyIndex());
            now += 1'000'000ULL;
        }
        counted = scope.count();
    }
    EXPECT_EQ(counted, 0u);
}

}  // namespace
}  // namespace halvo
