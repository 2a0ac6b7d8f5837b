// Country lookups of our index against libGeoIP (GEOIP_MEMORY_CACHE, the
// same GeoIP.dat / GeoIPv6.dat our resources were converted from), over one
// fixed stream of a million random public addresses per family. Prints
// lookups per second, the ratio to the baseline and allocations per lookup.
#include <GeoIP.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

struct Fixture {
    std::optional<AtlasCountryIndex> index;
    GeoIP* geoip = nullptr;
    GeoIP* geoip6 = nullptr;
    std::vector<std::uint32_t> ipv4;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ipv6;
    std::vector<in6_addr> ipv6Raw;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture f;
        f.index = AtlasCountryIndex::loadFromDirectory(HALVO_BUNDLE_RESOURCES_DIR);
        f.geoip = GeoIP_open("/usr/share/GeoIP/GeoIP.dat", GEOIP_MEMORY_CACHE);
        f.geoip6 = GeoIP_open("/usr/share/GeoIP/GeoIPv6.dat", GEOIP_MEMORY_CACHE);
        if (!f.index || !f.geoip || !f.geoip6) {
            std::fprintf(stderr, "cannot open the country databases\n");
            std::exit(1);
        }
        std::mt19937_64 random(20240601);
        // IPv4: uniform over the public space.
        while (f.ipv4.size() < kStreamLength) {
            auto a = static_cast<std::uint32_t>(random());
            if (AtlasCountryIndex::isPublic(a)) f.ipv4.push_back(a);
        }
        // IPv6: most of 2000::/3 is unassigned, and there both sides answer
        // at once. Real traffic goes to assigned networks, so the stream
        // takes a random located range of the converted table and a random
        // address inside it.
        std::ifstream in(std::string(HALVO_BUNDLE_RESOURCES_DIR) + "/AtlasIPv6.dat", std::ios::binary);
        std::vector<std::uint8_t> table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto startOf = [&](std::size_t i) {
            unsigned __int128 value = 0;
            for (int b = 0; b < 16; ++b) value = (value << 8) | table[4 + 18 * i + b];
            return value;
        };
        const std::size_t records = table.size() < 4 ? 0 : (table.size() - 4) / 18;
        std::vector<std::size_t> located;
        for (std::size_t i = 0; i + 1 < records; ++i)
            if (table[4 + 18 * i + 16] != '-') located.push_back(i);
        if (located.empty()) {
            std::fprintf(stderr, "no located IPv6 ranges\n");
            std::exit(1);
        }
        while (f.ipv6.size() < kStreamLength) {
            const std::size_t i = located[random() % located.size()];
            const unsigned __int128 span = startOf(i + 1) - startOf(i);
            const unsigned __int128 offset = ((static_cast<unsigned __int128>(random()) << 64) | random()) % span;
            const unsigned __int128 address = startOf(i) + offset;
            const auto high = static_cast<std::uint64_t>(address >> 64);
            const auto low = static_cast<std::uint64_t>(address);
            f.ipv6.emplace_back(high, low);
            in6_addr raw{};
            for (int b = 0; b < 8; ++b) {
                raw.s6_addr[b] = static_cast<std::uint8_t>(high >> (56 - 8 * b));
                raw.s6_addr[8 + b] = static_cast<std::uint8_t>(low >> (56 - 8 * b));
            }
            f.ipv6Raw.push_back(raw);
        }
        return f;
    }();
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
    std::size_t found = 0;
    const auto before = allocations.load();
    for (auto _ : state) {
        for (const auto& [high, low] : f.ipv6) found += index.findIPv6(high, low) != nullptr;
        benchmark::DoNotOptimize(found);
    }
    reportAllocations(state, before);
}

void BM_GeoIPIPv6(benchmark::State& state) {
    auto& f = fixture();
    std::size_t found = 0;
    const auto before = allocations.load();
    for (auto _ : state) {
        for (const auto& raw : f.ipv6Raw) found += GeoIP_id_by_ipnum_v6(f.geoip6, raw) > 0;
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
BENCHMARK(BM_AtlasIPv6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeoIPIPv6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtlasIPv4Location)->Unit(benchmark::kMillisecond);

// How often both sides name the same country on the streams (ours answers
// nothing where GeoIP has no real country: "--", AP, EU, A1, A2, O1, BV, HM).
void printAgreement() {
    auto& f = fixture();
    auto compare = [](const char* family, std::size_t n, auto ours, auto theirs) {
        std::size_t same = 0, neither = 0, differ = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const AtlasCountryIndex::Location* location = ours(i);
            const std::string code = GeoIP_code_by_id(theirs(i)) ? GeoIP_code_by_id(theirs(i)) : "--";
            const bool listed = !(code == "--" || code == "AP" || code == "EU" || code == "A1" || code == "A2" ||
                                  code == "O1" || code == "BV" || code == "HM");
            if (location ? location->countryCode == code : !listed)
                (location ? same : neither)++;
            else
                ++differ;
        }
        std::printf("%s agreement over %zu addresses: %zu same country, %zu located by neither, %zu differ\n",
                    family, n, same, neither, differ);
    };
    compare("IPv4", f.ipv4.size(), [&](std::size_t i) { return f.index->findIPv4(f.ipv4[i]); },
            [&](std::size_t i) { return GeoIP_id_by_ipnum(f.geoip, f.ipv4[i]); });
    compare("IPv6", f.ipv6.size(),
            [&](std::size_t i) { return f.index->findIPv6(f.ipv6[i].first, f.ipv6[i].second); },
            [&](std::size_t i) { return GeoIP_id_by_ipnum_v6(f.geoip6, f.ipv6Raw[i]); });
}

// Console output plus the ratios of ours to the baseline, from this run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ratio = [&](const char* ours, const char* theirs) {
            if (!rates_.count(ours) || !rates_.count(theirs)) return;
            std::printf("%-14s %8.2f M lookups/s   libGeoIP %8.2f M lookups/s   ratio %.2fx\n", ours + 3,
                        rates_[ours] / 1e6, rates_[theirs] / 1e6, rates_[ours] / rates_[theirs]);
        };
        ratio("BM_AtlasIPv4", "BM_GeoIPIPv4");
        ratio("BM_AtlasIPv6", "BM_GeoIPIPv6");
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace
}  // namespace halvo

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    halvo::printAgreement();
    halvo::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
