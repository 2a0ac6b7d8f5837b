// Country lookups of our index against libGeoIP (GEOIP_MEMORY_CACHE, the
// same GeoIP.dat / GeoIPv6.dat our resources were converted from), over
// fixed streams of a million random addresses, in one run. Both sides get
// the same stream, each result is consumed, and allocations are counted
// around the lookup loops only. Prints lookups per second, the ratio to the
// baseline and allocations per lookup, and checks that both sides name the
// same countries.
//
// IPv4: uniform over the public address space (almost all of it is
// allocated, so this is what random traffic looks like).
// IPv6, four streams (argument of the IPv6 benchmarks):
//   0 native: a random located range outside 2002::/16, then a random
//     address in it. Real traffic goes to hosts in allocated networks, and
//     practically none of it to 6to4 addresses, so this is the stream the
//     speed goal is judged on. Each allocation counts once, whatever its
//     size: a random destination network.
//   1 6to4: the same over the located ranges inside 2002::/16, the data's
//     copy of the IPv4 world (two thirds of the table; range for range the
//     same countries as GeoIP.dat).
//   2 located: the same over all located ranges (mostly 6to4).
//   3 uniform: uniform over 2000::/3 outside 2001:db8::/32. Almost all of it
//     is unallocated, and most keys lie above the last allocation and take
//     the same path to the table's end, which favours branching code. Shown
//     for completeness.
// Each comparison is made twice: as separate benchmarks for each side (the
// ratio of their rates, or of their medians with --benchmark_repetitions),
// and paired, where both sides take turns within one benchmark and the
// median ratio of the pairs is reported. On a shared host whose speed
// drifts (other programs, a busy sibling core) the paired figure is the one
// to trust: each pair is measured in one state of the machine.
#include <GeoIP.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "AtlasModel/AtlasCountryIndex.h"

// ---- allocation counter ------------------------------------------------------

namespace {
std::atomic<std::uint64_t> allocations{0};
}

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

constexpr std::size_t kStreamLength = 1'000'000;

struct IPv6Stream {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> halves;
    std::vector<in6_addr> raw;

    void add(std::uint64_t high, std::uint64_t low) {
        halves.emplace_back(high, low);
        in6_addr address{};
        for (int b = 0; b < 8; ++b) {
            address.s6_addr[b] = static_cast<std::uint8_t>(high >> (56 - 8 * b));
            address.s6_addr[8 + b] = static_cast<std::uint8_t>(low >> (56 - 8 * b));
        }
        raw.push_back(address);
    }
};

struct Fixture {
    std::optional<AtlasCountryIndex> index;
    GeoIP* geoip = nullptr;
    GeoIP* geoip6 = nullptr;
    std::vector<std::uint32_t> ipv4;
    std::vector<IPv6Stream> ipv6;
};

[[noreturn]] void fail(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::exit(1);
}

Fixture makeFixture() {
    Fixture f;
    f.index = AtlasCountryIndex::loadFromDirectory(HALVO_BUNDLE_RESOURCES_DIR);
    f.geoip = GeoIP_open("/usr/share/GeoIP/GeoIP.dat", GEOIP_MEMORY_CACHE);
    f.geoip6 = GeoIP_open("/usr/share/GeoIP/GeoIPv6.dat", GEOIP_MEMORY_CACHE);
    if (!f.index || !f.geoip || !f.geoip6) fail("cannot open the country databases");
    std::mt19937_64 random(20240601);
    auto random128 = [&] { return (static_cast<unsigned __int128>(random()) << 64) | random(); };

    while (f.ipv4.size() < kStreamLength) {
        auto a = static_cast<std::uint32_t>(random());
        if (AtlasCountryIndex::isPublic(a)) f.ipv4.push_back(a);
    }

    std::ifstream in(std::string(HALVO_BUNDLE_RESOURCES_DIR) + "/AtlasIPv6.dat", std::ios::binary);
    const std::vector<std::uint8_t> table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto startOf = [&](std::size_t i) {
        unsigned __int128 value = 0;
        for (int b = 0; b < 16; ++b) value = (value << 8) | table[4 + 18 * i + b];
        return value;
    };
    const std::size_t records = table.size() < 4 ? 0 : (table.size() - 4) / 18;
    std::vector<std::size_t> native, sixToFour;
    for (std::size_t i = 0; i + 1 < records; ++i) {
        if (table[4 + 18 * i + 16] == '-') continue;  // no country
        ((startOf(i) >> 112) == 0x2002 ? sixToFour : native).push_back(i);
    }
    std::vector<std::size_t> located = native;
    located.insert(located.end(), sixToFour.begin(), sixToFour.end());
    if (native.empty() || sixToFour.empty()) fail("no located IPv6 ranges");
    auto inRanges = [&](const char* name, const std::vector<std::size_t>& ranges) {
        IPv6Stream stream{name};
        while (stream.halves.size() < kStreamLength) {
            const std::size_t i = ranges[random() % ranges.size()];
            const unsigned __int128 address = startOf(i) + random128() % (startOf(i + 1) - startOf(i));
            stream.add(static_cast<std::uint64_t>(address >> 64), static_cast<std::uint64_t>(address));
        }
        return stream;
    };
    IPv6Stream nativeStream = inRanges("native", native);
    IPv6Stream sixToFourStream = inRanges("6to4", sixToFour);
    IPv6Stream locatedStream = inRanges("located", located);

    IPv6Stream uniform{"uniform"};
    while (uniform.halves.size() < kStreamLength) {
        const std::uint64_t high = 0x2000000000000000ULL | (random() >> 3);
        if ((high >> 32) != 0x20010db8ULL) uniform.add(high, random());
    }

    f.ipv6 = {std::move(nativeStream), std::move(sixToFourStream), std::move(locatedStream), std::move(uniform)};
    return f;
}

Fixture& fixture() {
    static Fixture f = makeFixture();
    return f;
}

// Allocations made by the lookups of one pass over a stream; the
// framework's own allocations between passes are not counted.
class AllocationCount {
public:
    template <typename Pass>
    void measure(Pass&& pass) {
        const auto before = allocations.load(std::memory_order_relaxed);
        pass();
        count_ += allocations.load(std::memory_order_relaxed) - before;
    }
    void report(benchmark::State& state, std::size_t streamLength) const {
        const double lookups = static_cast<double>(state.iterations()) * static_cast<double>(streamLength);
        state.SetItemsProcessed(static_cast<std::int64_t>(lookups));
        state.counters["allocs/lookup"] = static_cast<double>(count_) / lookups;
    }

private:
    std::uint64_t count_ = 0;
};

void BM_AtlasIPv4(benchmark::State& state) {
    auto& f = fixture();
    const AtlasCountryIndex& index = *f.index;
    std::size_t found = 0;
    AllocationCount counted;
    for (auto _ : state) {
        counted.measure([&] {
            for (std::uint32_t a : f.ipv4) found += index.findIPv4(a) != nullptr;
        });
        benchmark::DoNotOptimize(found);
    }
    counted.report(state, f.ipv4.size());
}

void BM_GeoIPIPv4(benchmark::State& state) {
    auto& f = fixture();
    std::size_t found = 0;
    AllocationCount counted;
    for (auto _ : state) {
        counted.measure([&] {
            for (std::uint32_t a : f.ipv4) found += GeoIP_id_by_ipnum(f.geoip, a) > 0;
        });
        benchmark::DoNotOptimize(found);
    }
    counted.report(state, f.ipv4.size());
}

void BM_AtlasIPv6(benchmark::State& state) {
    auto& f = fixture();
    const AtlasCountryIndex& index = *f.index;
    const auto& stream = f.ipv6.at(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(stream.name);
    std::size_t found = 0;
    AllocationCount counted;
    for (auto _ : state) {
        counted.measure([&] {
            for (const auto& [high, low] : stream.halves) found += index.findIPv6(high, low) != nullptr;
        });
        benchmark::DoNotOptimize(found);
    }
    counted.report(state, stream.halves.size());
}

void BM_GeoIPIPv6(benchmark::State& state) {
    auto& f = fixture();
    const auto& stream = f.ipv6.at(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(stream.name);
    std::size_t found = 0;
    AllocationCount counted;
    for (auto _ : state) {
        counted.measure([&] {
            for (const auto& raw : stream.raw) found += GeoIP_id_by_ipnum_v6(f.geoip6, raw) > 0;
        });
        benchmark::DoNotOptimize(found);
    }
    counted.report(state, stream.raw.size());
}

// The value-returning lookup, for comparison: it copies the location.
void BM_AtlasIPv4Location(benchmark::State& state) {
    auto& f = fixture();
    const AtlasCountryIndex& index = *f.index;
    std::size_t found = 0;
    AllocationCount counted;
    for (auto _ : state) {
        counted.measure([&] {
            for (std::uint32_t a : f.ipv4) found += index.lookupIPv4(a).has_value();
        });
        benchmark::DoNotOptimize(found);
    }
    counted.report(state, f.ipv4.size());
}

// Ours and libGeoIP in turns over the same stream, one pass each per
// iteration, which one goes first swapped every iteration.
template <typename Ours, typename Theirs>
void runPaired(benchmark::State& state, std::size_t streamLength, Ours&& ours, Theirs&& theirs) {
    using Clock = std::chrono::steady_clock;
    auto secondsOf = [](auto&& pass) {
        const auto start = Clock::now();
        pass();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::vector<double> ratios;
    double oursSeconds = 0, theirsSeconds = 0;
    std::size_t found = 0;
    AllocationCount counted;
    for (auto _ : state) {
        auto oursPass = [&] { counted.measure([&] { found += ours(); }); };
        auto theirsPass = [&] { found += theirs(); };
        double a = 0, b = 0;
        if (ratios.size() % 2 == 0) {
            a = secondsOf(oursPass);
            b = secondsOf(theirsPass);
        } else {
            b = secondsOf(theirsPass);
            a = secondsOf(oursPass);
        }
        benchmark::DoNotOptimize(found);
        oursSeconds += a;
        theirsSeconds += b;
        ratios.push_back(b / a);
        state.SetIterationTime(a + b);
    }
    std::sort(ratios.begin(), ratios.end());
    const double lookups = static_cast<double>(state.iterations()) * static_cast<double>(streamLength);
    counted.report(state, streamLength);
    state.SetItemsProcessed(0);
    state.counters.erase("items_per_second");
    state.counters["ours/s"] = lookups / oursSeconds;
    state.counters["libGeoIP/s"] = lookups / theirsSeconds;
    state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

void BM_PairedIPv4(benchmark::State& state) {
    auto& f = fixture();
    const AtlasCountryIndex& index = *f.index;
    runPaired(
        state, f.ipv4.size(),
        [&] {
            std::size_t found = 0;
            for (std::uint32_t a : f.ipv4) found += index.findIPv4(a) != nullptr;
            return found;
        },
        [&] {
            std::size_t found = 0;
            for (std::uint32_t a : f.ipv4) found += GeoIP_id_by_ipnum(f.geoip, a) > 0;
            return found;
        });
}

void BM_PairedIPv6(benchmark::State& state) {
    auto& f = fixture();
    const AtlasCountryIndex& index = *f.index;
    const auto& stream = f.ipv6.at(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(stream.name);
    runPaired(
        state, stream.halves.size(),
        [&] {
            std::size_t found = 0;
            for (const auto& [high, low] : stream.halves) found += index.findIPv6(high, low) != nullptr;
            return found;
        },
        [&] {
            std::size_t found = 0;
            for (const auto& raw : stream.raw) found += GeoIP_id_by_ipnum_v6(f.geoip6, raw) > 0;
            return found;
        });
}

BENCHMARK(BM_AtlasIPv4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeoIPIPv4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtlasIPv6)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeoIPIPv6)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtlasIPv4Location)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedIPv4)->UseManualTime()->Iterations(11)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedIPv6)->DenseRange(0, 3)->UseManualTime()->Iterations(11)->Unit(benchmark::kMillisecond);

bool isListedCountry(const std::string& code) {
    // GeoIP entries the converter leaves out: no country, or no place for it.
    for (const char* other : {"--", "AP", "EU", "A1", "A2", "O1", "BV", "HM"})
        if (code == other) return false;
    return true;
}

template <typename Ours, typename Theirs>
void compare(const std::string& family, std::size_t n, Ours ours, Theirs theirs) {
    std::size_t same = 0, neither = 0, differ = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const AtlasCountryIndex::Location* location = ours(i);
        const char* theirCode = GeoIP_code_by_id(theirs(i));
        const std::string code = theirCode ? theirCode : "--";
        if (location ? location->countryCode == code : !isListedCountry(code))
            ++(location ? same : neither);
        else
            ++differ;
    }
    std::printf("%s agreement over %zu addresses: %zu same country, %zu located by neither, %zu differ\n",
                family.c_str(), n, same, neither, differ);
}

void printChecks() {
    auto& f = fixture();
    std::size_t found = 0, lookups = 0;
    const auto before = allocations.load();
    for (std::uint32_t a : f.ipv4) found += f.index->findIPv4(a) != nullptr;
    lookups += f.ipv4.size();
    for (const auto& stream : f.ipv6) {
        for (const auto& [high, low] : stream.halves) found += f.index->findIPv6(high, low) != nullptr;
        lookups += stream.halves.size();
    }
    std::printf("allocations during %zu lookups: %llu (located %zu)\n", lookups,
                static_cast<unsigned long long>(allocations.load() - before), found);

    compare("IPv4", f.ipv4.size(), [&](std::size_t i) { return f.index->findIPv4(f.ipv4[i]); },
            [&](std::size_t i) { return GeoIP_id_by_ipnum(f.geoip, f.ipv4[i]); });
    for (const auto& stream : f.ipv6) {
        compare(std::string("IPv6 ") + stream.name, stream.halves.size(),
                [&](std::size_t i) { return f.index->findIPv6(stream.halves[i].first, stream.halves[i].second); },
                [&](std::size_t i) { return GeoIP_id_by_ipnum_v6(f.geoip6, stream.raw[i]); });
    }
}

// Console output plus the ratios of ours to the baseline, from this run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // With --benchmark_repetitions the median stands for the
            // benchmark: other programs' bursts only ever slow a run down.
            int rank = 0;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") rank = 2;
                else if (run.aggregate_name == "mean") rank = 1;
                else continue;
            }
            auto& entry = results_[run.run_name.str()];
            if (rank < entry.rank) continue;
            entry.rank = rank;
            for (const auto& [name, counter] : run.counters) entry.counters[name] = counter.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto counter = [&](const std::string& run, const std::string& name) -> std::optional<double> {
            auto it = results_.find(run);
            if (it == results_.end() || !it->second.counters.count(name)) return std::nullopt;
            return it->second.counters.at(name);
        };
        auto line = [&](const std::string& label, const std::string& how, double ours, double theirs, double ratio) {
            std::printf("%-22s %-9s ours %7.2f M lookups/s   libGeoIP %7.2f M lookups/s   ratio %.2fx\n",
                        label.c_str(), how.c_str(), ours / 1e6, theirs / 1e6, ratio);
        };
        auto report = [&](const std::string& label, const std::string& ours, const std::string& theirs,
                          const std::string& paired) {
            auto a = counter(ours, "items_per_second"), b = counter(theirs, "items_per_second");
            if (a && b) line(label, "separate", *a, *b, *a / *b);
            auto pa = counter(paired, "ours/s"), pb = counter(paired, "libGeoIP/s"), r = counter(paired, "ratio");
            if (pa && pb && r) line(label, "paired", *pa, *pb, *r);
        };
        report("IPv4", "BM_AtlasIPv4", "BM_GeoIPIPv4", "BM_PairedIPv4/iterations:11/manual_time");
        const auto& streams = fixture().ipv6;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const std::string arg = std::to_string(i);
            report(std::string("IPv6 ") + streams[i].name, "BM_AtlasIPv6/" + arg, "BM_GeoIPIPv6/" + arg,
                   "BM_PairedIPv6/" + arg + "/iterations:11/manual_time");
        }
    }

private:
    struct Result {
        int rank = -1;  // 0 single run, 1 mean, 2 median
        std::map<std::string, double> counters;
    };
    std::map<std::string, Result> results_;
};

}  // namespace
}  // namespace halvo

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    halvo::printChecks();
    halvo::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
