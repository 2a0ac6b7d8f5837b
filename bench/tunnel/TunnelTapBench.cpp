// The packet-flow tap on the tunnel's hot path. A mixed IPv4/IPv6 trace is
// replayed in batches of 64 packets, each batch once as a read (outbound,
// remote = destination) and once as a write (inbound, remote = source),
// through:
//   Baseline     the bare hand-off: the adapter reads from and writes to the
//                fake flow directly;
//   OutsideLease the tap without a recording lease;
//   HotCache     the tap in a lease, 1,000 remote addresses (all cached);
//   ColdCache    the tap in a lease, 12,000 remote addresses (over the
//                4,096-entry location cache);
//   FullSet      the tap in a lease, 40,000 remote addresses (over the
//                16,384-address set).
// Prints packets per second, ns per packet, the ratio to the baseline and
// the cost over it, and allocations per packet (the tap's one allocation
// per read call is the completion it hands the flow, 1/128 per packet here;
// counting itself allocates nothing).
//
// Packet headers sit 64 bytes apart in one arena, as the headers of packets
// just read from a device would be in cache; each packet's view still has
// its full length (the tap reads only the header).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "AtlasModel/AtlasCountryIndex.h"
#include "Platform/NetworkExtension/tests/FakePacketFlow.h"
#include "Tunnel/AtlasPacketFlow.h"

// ---- allocation counter ------------------------------------------------------

namespace {
std::atomic<std::uint64_t> allocations{0};
}

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace halvo {
namespace {

constexpr std::size_t kBatch = 64;
constexpr std::size_t kStride = 64;
constexpr std::size_t kMaxPacket = 1500;

[[noreturn]] void fail(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::exit(1);
}

const AtlasCountryIndex& countryIndex() {
    static const auto index = AtlasCountryIndex::loadFromDirectory(HALVO_BUNDLE_RESOURCES_DIR);
    if (!index) fail("cannot load the country resources (build the HalvoCountryResources target)");
    return *index;
}

// A replayable trace: `batches` of 64 packet views into one header arena.
struct Trace {
    std::vector<std::uint8_t> arena;
    std::vector<PacketBytes> views;
    std::vector<PacketProtocol> protocols;
    std::size_t batches = 0;

    [[nodiscard]] std::span<const PacketBytes> packets(std::size_t batch) const {
        return {views.data() + batch * kBatch, kBatch};
    }
    [[nodiscard]] std::span<const PacketProtocol> protocolsOf(std::size_t batch) const {
        return {protocols.data() + batch * kBatch, kBatch};
    }
};

struct Remote {
    bool v6;
    std::uint32_t v4;
    std::uint64_t high;
    std::uint64_t low;
};

// `pool` distinct remote addresses, 70 % IPv4 (uniform over public space)
// and 30 % IPv6 (in the registries' busy /12s); every packet carries two of
// them, so reads and writes of the same batch see the same pool.
Trace makeTrace(std::size_t pool, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<Remote> remotes;
    remotes.reserve(pool);
    const std::uint64_t blocks[] = {0x2400, 0x2600, 0x2a00, 0x2001};
    while (remotes.size() < pool) {
        if (random() % 10 < 7) {
            const auto a = static_cast<std::uint32_t>(random());
            if (AtlasCountryIndex::isPublic(a)) remotes.push_back({false, a, 0, 0});
        } else {
            const std::uint64_t high = (blocks[random() % 4] << 48) | (random() & 0x000FFFFFFFFFFFFFULL);
            remotes.push_back({true, 0, high, random()});
        }
    }
    Trace trace;
    trace.batches = std::max<std::size_t>(64, (2 * pool + kBatch - 1) / kBatch);
    const std::size_t count = trace.batches * kBatch;
    trace.arena.assign(count * kStride + kMaxPacket, 0);
    for (std::size_t i = 0; i < count; ++i) {
        // Both ends from the pool; the trace walks the pool so every
        // address comes round, in a shuffled order.
        const Remote& a = remotes[(i * 7919) % pool];
        const Remote& b = remotes[random() % pool];
        const Remote& source = a.v6 == b.v6 ? a : b;  // same family for both ends
        const Remote& destination = b;
        std::uint8_t* p = trace.arena.data() + i * kStride;
        const std::size_t size = random() % 3 == 0 ? 52 + random() % 60 : 1200 + random() % 200;
        if (destination.v6) {
            p[0] = 0x60;
            p[6] = 6;
            for (int k = 0; k < 8; ++k) {
                p[8 + k] = static_cast<std::uint8_t>(source.high >> (56 - 8 * k));
                p[16 + k] = static_cast<std::uint8_t>(source.low >> (56 - 8 * k));
                p[24 + k] = static_cast<std::uint8_t>(destination.high >> (56 - 8 * k));
                p[32 + k] = static_cast<std::uint8_t>(destination.low >> (56 - 8 * k));
            }
            p[42] = 0x01;
            p[43] = 0xBB;
            trace.protocols.push_back(AF_INET6);
        } else {
            p[0] = 0x45;
            p[9] = random() % 4 == 0 ? 17 : 6;
            for (int k = 0; k < 4; ++k) {
                p[12 + k] = static_cast<std::uint8_t>(source.v4 >> (24 - 8 * k));
                p[16 + k] = static_cast<std::uint8_t>(destination.v4 >> (24 - 8 * k));
            }
            const std::uint16_t port = random() % 2 ? 443 : 80;
            p[22] = static_cast<std::uint8_t>(port >> 8);
            p[23] = static_cast<std::uint8_t>(port);
            trace.protocols.push_back(AF_INET);
        }
        trace.views.emplace_back(p, size);
    }
    return trace;
}

const Trace& trace(std::size_t pool) {
    static std::map<std::size_t, std::unique_ptr<Trace>> traces;
    auto& slot = traces[pool];
    if (!slot) slot = std::make_unique<Trace>(makeTrace(pool, 20240611 + pool));
    return *slot;
}

// The adapter's read handler: touches nothing but a counter.
struct Sink {
    std::size_t packets = 0;
};

void report(benchmark::State& state, std::uint64_t allocationsBefore) {
    const double packets = static_cast<double>(state.iterations()) * 2 * kBatch;
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.counters["ns/packet"] = benchmark::Counter(packets, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs/packet"] = static_cast<double>(allocations.load() - allocationsBefore) / packets;
}

void BM_Baseline(benchmark::State& state) {
    const Trace& t = trace(1000);
    auto flow = std::make_shared<fakes::FakePacketFlow>();
    flow->captureWrites = false;
    Sink sink;
    auto handler = [&sink](std::span<const PacketBytes> packets, std::span<const PacketProtocol>) {
        sink.packets += packets.size();
    };
    std::size_t batch = 0;
    const auto before = allocations.load();
    for (auto _ : state) {
        flow->readPackets(handler);
        flow->deliver(t.packets(batch), t.protocolsOf(batch));
        benchmark::DoNotOptimize(flow->writePackets(t.packets(batch), t.protocolsOf(batch)));
        if (++batch == t.batches) batch = 0;
    }
    benchmark::DoNotOptimize(sink.packets);
    report(state, before);
}

// The tap over the trace of `pool` addresses; `lease` opens a recording
// lease (renewed every 8192 batches, outside the timing).
void runTap(benchmark::State& state, std::size_t pool, bool lease) {
    const Trace& t = trace(pool);
    auto flow = std::make_shared<fakes::FakePacketFlow>();
    flow->captureWrites = false;
    const AtlasCountryIndex& index = countryIndex();
    AtlasPacketFlow::Options options;
    options.loadCountries = [&index] { return std::optional(index); };
    auto tap = AtlasPacketFlow::create(flow, std::move(options));
    Sink sink;
    auto handler = [&sink](std::span<const PacketBytes> packets, std::span<const PacketProtocol>) {
        sink.packets += packets.size();
    };
    if (lease) {
        // Warm up as steady traffic would: two intervals over the whole trace.
        for (int round = 0; round < 2; ++round) {
            (void)tap->snapshot();
            for (std::size_t b = 0; b < t.batches; ++b) (void)tap->writePackets(t.packets(b), t.protocolsOf(b));
        }
        (void)tap->snapshot();
        for (std::size_t b = 0; b < t.batches; ++b) (void)tap->writePackets(t.packets(b), t.protocolsOf(b));
    }
    std::size_t batch = 0;
    std::size_t sinceLease = 0;
    std::uint64_t snapshotAllocations = 0;
    const auto before = allocations.load();
    for (auto _ : state) {
        tap->readPackets(handler);
        flow->deliver(t.packets(batch), t.protocolsOf(batch));
        benchmark::DoNotOptimize(tap->writePackets(t.packets(batch), t.protocolsOf(batch)));
        if (++batch == t.batches) batch = 0;
        if (lease && ++sinceLease == 8192) {
            state.PauseTiming();
            const auto beforeSnapshot = allocations.load();
            (void)tap->snapshot();  // keeps the lease (and the cache) alive
            snapshotAllocations += allocations.load() - beforeSnapshot;
            sinceLease = 0;
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(sink.packets);
    report(state, before + snapshotAllocations);  // the snapshots' own allocations are not the packets'
}

void BM_OutsideLease(benchmark::State& state) { runTap(state, 1000, false); }
void BM_HotCache(benchmark::State& state) { runTap(state, 1000, true); }
void BM_ColdCache(benchmark::State& state) { runTap(state, 12000, true); }
void BM_FullSet(benchmark::State& state) { runTap(state, 40000, true); }

BENCHMARK(BM_Baseline);
BENCHMARK(BM_OutsideLease);
BENCHMARK(BM_HotCache);
BENCHMARK(BM_ColdCache);
BENCHMARK(BM_FullSet);

// Console output plus ns per packet, the ratio to the baseline and the cost
// over it, from this run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
            auto rate = run.counters.find("items_per_second");
            auto allocs = run.counters.find("allocs/packet");
            if (rate == run.counters.end()) continue;
            results_.push_back({run.run_name.str(), rate->second.value,
                                allocs == run.counters.end() ? 0.0 : allocs->second.value});
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        double baseline = 0;
        for (const auto& r : results_)
            if (r.name == "BM_Baseline") baseline = r.rate;
        std::printf("\n%-16s %14s %10s %14s %14s %14s\n", "scenario", "packets/s", "ns/packet", "x base time",
                    "ns over base", "allocs/packet");
        for (const auto& r : results_) {
            const double ns = 1e9 / r.rate;
            const double baseNs = baseline > 0 ? 1e9 / baseline : 0;
            std::printf("%-16s %14.0f %10.2f %13.2fx %14.2f %14.4f\n", r.name.c_str() + 3, r.rate, ns,
                        baseline > 0 ? baseline / r.rate : 0.0, ns - baseNs, r.allocs);
        }
    }

private:
    struct Result {
        std::string name;
        double rate;
        double allocs;
    };
    std::vector<Result> results_;
};

}  // namespace
}  // namespace halvo

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    halvo::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
