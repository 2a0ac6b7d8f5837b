// Country lookups of our index against libGeoIP (GEOIP_MEMORY_CACHE, the
// same GeoIP.dat / GeoIPv6.dat our resources were converted from), over
// fixed streams of a million random public addresses, in one run. Prints
// lookups per second, the ratio to the baseline and allocations per lookup,
// and checks that both sides name the same countries.
//
// IPv4: uniform over the public address space.
// IPv6, three streams (argument of the IPv6 benchmarks):
//   0 assigned: uniform below 2001::/16 and the registries' /12s at 2400,
//     2600, 2800, 2a00 and 2c00 (where real traffic goes);
//   1 located ranges: a random located range of the table, then a random
//     address in it (every lookup finds a country; two thirds land in the
//     6to4 mirror of the IPv4 space at 2002::/16);
//   2 uniform: uniform over 2000::/3 (mostly unassigned space).
#include <GeoIP.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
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

    IPv6Stream assigned{"assigned"};
    std::vector<std::uint64_t> top16{0x2001};
    for (std::uint64_t base : {0x2400, 0x2600, 0x2800, 0x2a00, 0x2c00})
        for (std::uint64_t i = 0; i < 16; ++i) top16.push_back(base + i);
    while (assigned.halves.size() < kStreamLength) {
        const std::uint64_t high = (top16[random() % top16.size()] << 48) | (random() & 0xFFFFFFFFFFFFULL);
        if ((high >> 32) != 0x20010db8ULL) assigned.add(high, random());
    }

    IPv6Stream ranges{"located ranges"};
    std::ifstream in(std::string(HALVO_BUNDLE_RESOURCES_DIR) + "/AtlasIPv6.dat", std::ios::binary);
    const std::vector<std::uint8_t> table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto startOf = [&](std::size_t i) {
        unsigned __int128 value = 0;
        for (int b = 0; b < 16; ++b) value = (value << 8) | table[4 + 18 * i + b];
        return value;
    };
    const std::size_t records = table.size() < 4 ? 0 : (table.size() - 4) / 18;
    std::vector<std::size_t> located;
    for (std::size_t i = 0; i + 1 < records; ++i)
        if (table[4 + 18 * i + 16] != '-') located.push_back(i);
    if (located.empty()) fail("no located IPv6 ranges");
    while (ranges.halves.size() < kStreamLength) {
        const std::size_t i = located[random() % located.size()];
        const unsigned __int128 address = startOf(i) + random128() % (startOf(i + 1) - startOf(i));
        ranges.add(static_cast<std::uint64_t>(address >> 64), static_cast<std::uint64_t>(address));
    }

    IPv6Stream uniform{"uniform"};
    while (uniform.halves.size() < kStreamLength) {
        const std::uint64_t high = 0x2000000000000000ULL | (random() >> 3);
        if ((high >> 32) != 0x20010db8ULL) uniform.add(high, random());
    }

    f.ipv6 = {std::move(assigned), std::move(ranges), std::move(uniform)};
    return f;
}

Fixture& fixture() {
    static Fixture f = makeFixture();
    return f;
}

void reportAllocations(benchmark::State& state, std::uint64_t before) {
    const double lookups = static_cast<double>(state.iterations()) * kStreamLength;
    state.SetItemsProcessed(static_cast<std::int64_t>(lookups));
    state.counters["allocs/lookup"] =
        static_cast<double>(allocations.load(std::memory_order_relaxed) - before) / lookups;
}

void BM_AtlasIPv4(benchmark::State& state) {
    auto& f = fixture();
    const AtlasCountryIndex& index = *f.index;
    std::size_t found = 0;
    const auto before = allocations.load();
    for (auto _ : state) {
        for (std::uint32_t a : f.ipv4) found += index.findIPv4(a) != nullptr;
        benchmark::DoNotOptimize(found);
    }
    reportAllocations(state, before);
}

void BM_GeoIPIPv4(benchmark::State& state) {
    auto& f = fixture();
    std::size_t found = 0;
    const auto before = allocations.load();
    for (auto _ : state) {
        for (std::uint32_t a : f.ipv4) found += GeoIP_id_by_ipnum(f.geoip, a) > 0;
        benchmark::DoNotOptimize(found);
    }
    reportAllocations(state, before);
}

void BM_AtlasIPv6(benchmark::State& state) {
    auto& f = fixture();
    const AtlasCountryIndex& index = *f.index;
    const auto& stream = f.ipv6.at(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(stream.name);
    std::size_t found = 0;
    const auto before = allocations.load();
    for (auto _ : state) {
        for (const auto& [high, low] : stream.halves) found += index.findIPv6(high, low) != nullptr;
        benchmark::DoNotOptimize(found);
    }
    reportAllocations(state, before);
}

void BM_GeoIPIPv6(benchmark::State& state) {
    auto& f = fixture();
    const auto& stream = f.ipv6.at(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(stream.name);
    std::size_t found = 0;
    const auto before = allocations.load();
    for (auto _ : state) {
        for (const auto& raw : stream.raw) found += GeoIP_id_by_ipnum_v6(f.geoip6, raw) > 0;
        benchmark::DoNotOptimize(found);
    }
    reportAllocations(state, before);
}

// The value-returning lookup, for comparison: it copies the location.
void BM_AtlasIPv4Location(benchmark::State& state) {
    auto& f = fixture();
    const AtlasCountryIndex& index = *f.index;
    std::size_t found = 0;
    const auto before = allocations.load();
    for (auto _ : state) {
        for (std::uint32_t a : f.ipv4) found += index.lookupIPv4(a).has_value();
        benchmark::DoNotOptimize(found);
    }
    reportAllocations(state, before);
}

BENCHMARK(BM_AtlasIPv4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeoIPIPv4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtlasIPv6)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeoIPIPv6)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtlasIPv4Location)->Unit(benchmark::kMillisecond);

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
            // With --benchmark_repetitions the mean stands for the benchmark.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates_[run.run_name.str()] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ratio = [&](const std::string& label, const std::string& ours, const std::string& theirs) {
            if (!rates_.count(ours) || !rates_.count(theirs)) return;
            std::printf("%-22s ours %7.2f M lookups/s   libGeoIP %7.2f M lookups/s   ratio %.2fx\n", label.c_str(),
                        rates_[ours] / 1e6, rates_[theirs] / 1e6, rates_[ours] / rates_[theirs]);
        };
        ratio("IPv4", "BM_AtlasIPv4", "BM_GeoIPIPv4");
        const auto& streams = fixture().ipv6;
        for (std::size_t i = 0; i < streams.size(); ++i)
            ratio(std::string("IPv6 ") + streams[i].name, "BM_AtlasIPv6/" + std::to_string(i),
                  "BM_GeoIPIPv6/" + std::to_string(i));
    }

private:
    std::map<std::string, double> rates_;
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
