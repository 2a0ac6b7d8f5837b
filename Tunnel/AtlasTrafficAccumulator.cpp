/*
 * Counts IP packets per remote address and per country of that address, using fixed-size
 * open-addressing tables whose slots are marked empty in bulk by bumping a generation counter.
 * record() parses one packet's remote address, finds or inserts its destination slot, looks the
 * address up through a location cache in front of the country index, and adds the packet to the
 * country and destination totals. takeInterval() swaps the filled tables out for empty ones and
 * renews the lease, and makeSnapshot() merges, sorts and trims the swapped-out tables into a
 * snapshot record. Country and cache entries hold pointers into the bound index, so switching
 * index clears them.
 */
#include "Tunnel/AtlasTrafficAccumulator.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace halvo {
namespace {

using Location = AtlasCountryIndex::Location;

// Open addressing with linear probing; at most half of the slots are ever
// used, so probes stay short and always end.
constexpr std::size_t kAddressSlots = 2 * AtlasTrafficAccumulator::kAddressLimit;
// With the header's limits these are 32768 and 8192 slots, so a table is never more than half
// full.
constexpr std::size_t kCacheSlots = 2 * AtlasTrafficAccumulator::kCacheLimit;
// Both sizes must be powers of two, because probe positions are reduced with `& (slots - 1)`
// instead of a modulo.
static_assert((kAddressSlots & (kAddressSlots - 1)) == 0 && (kCacheSlots & (kCacheSlots - 1)) == 0);

// Stored in each slot and mixed into the hash, so an IPv4 address and an IPv6 address with the
// same 64-bit halves stay distinct.
constexpr std::uint8_t kKindIPv4 = 0;
constexpr std::uint8_t kKindIPv6 = 1;

// A slot is in use only when its generation equals its table's; bumping the
// table's generation empties every slot at once.
struct AddressSlot {
    std::uint64_t high;
    std::uint64_t low;
    std::uint32_t generation;
    std::uint8_t kind;
    // The location is set from the first packet of this destination that was located, and is not
    // changed afterwards.
    const Location* location;  // the destination entry's; null = none yet
    std::int64_t bytes;
    std::int64_t packets;
};

struct CacheSlot {
    std::uint64_t high;
    std::uint64_t low;
    const Location* location;  // null = a cached failed lookup
    std::uint32_t generation;
    std::uint8_t kind;
};

struct CountrySlot {
    const Location* location;  // the location the entry was created with
    std::int64_t bytes;
    std::int64_t packets;
    std::uint32_t generation;
};

inline std::uint64_t hashAddress(std::uint8_t kind, std::uint64_t high, std::uint64_t low) noexcept {
    // Folds the kind into the top bit of `high` before mixing, so identical high/low values of the
    // two kinds hash differently.
    std::uint64_t h = (high ^ (static_cast<std::uint64_t>(kind) << 63)) * 0x9E3779B97F4A7C15ULL;
    h ^= low * 0xC2B2AE3D27D4EB4FULL;
    h ^= h >> 31;
    h *= 0xD6E8FEB86659FD93ULL;
    h ^= h >> 32;
    return h;
}

inline std::uint32_t load32(const std::uint8_t* p) noexcept {
    // Reads big-endian (network byte order) words, as the addresses appear in the IP header.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline std::uint64_t load64(const std::uint8_t* p) noexcept {
    return (std::uint64_t{load32(p)} << 32) | load32(p + 4);
}

// Bumps a generation counter; on wrap-around the caller must wipe its slots.
template <typename Slot>
void nextGeneration(std::uint32_t& generation, Slot* slots, std::size_t count) noexcept {
    // When the counter wraps to 0, every slot is reset to 0 and counting restarts at 1. Without
    // this, slots stamped with generation 1 about 4 billion clears ago would look live again.
    // Generation 0 is never a live value, so freshly value-initialised slots always read as empty.
    if (++generation != 0) return;
    for (std::size_t i = 0; i < count; ++i) slots[i].generation = 0;
    generation = 1;
}

// The probe test on an IPv4 packet with header length `h`: TCP or UDP, not
// a later fragment, destination port 443.
inline bool isHTTPS(const std::uint8_t* b, std::size_t length, std::size_t h) noexcept {
    // The first four transport bytes hold the source and destination ports, so at least four bytes
    // must follow the IP header.
    if (length < h + 4) return false;
    if (b[9] != 6 && b[9] != 17) return false;
    // Low five bits of byte 6 plus byte 7 form the fragment offset; a non-zero offset means a
    // later fragment with no transport header.
    if ((b[6] & 0x1F) != 0 || b[7] != 0) return false;
    return b[h + 2] == 0x01 && b[h + 3] == 0xBB;
}

std::string dotted(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

AtlasCountryIndex::Address makeAddress(std::uint8_t kind, std::uint64_t high, std::uint64_t low) {
    return kind == kKindIPv4 ? AtlasCountryIndex::Address::ipv4(static_cast<std::uint32_t>(low))
                             : AtlasCountryIndex::Address::ipv6(high, low);
}

}  // namespace

// ---- interval -------------------------------------------------------------

struct AtlasTrafficAccumulator::Interval::Tables {
    // Address set and per-destination totals in one table.
    std::unique_ptr<AddressSlot[]> slots;  // kAddressSlots, made on first insert
    std::vector<std::uint32_t> used;       // slot numbers, in insertion order
    std::uint32_t generation = 1;

    // Per-country totals, indexed by the location's place in the index.
    const Location* countryBase = nullptr;
    std::vector<CountrySlot> countries;
    std::vector<std::uint32_t> countryOrder;  // in creation order
    std::uint32_t countryGeneration = 1;

    std::int64_t unlocated = 0;
    bool addressLimitReached = false;

    bool hasProbe = false;
    std::uint32_t probeDestination = 0;
    std::uint32_t probeSource = 0;
    const Location* probeLocation = nullptr;

    void clear() noexcept {
        if (slots) nextGeneration(generation, slots.get(), kAddressSlots);
        used.clear();
        nextGeneration(countryGeneration, countries.data(), countries.size());
        countryOrder.clear();
        unlocated = 0;
        addressLimitReached = false;
        hasProbe = false;
        probeLocation = nullptr;
    }

    // The set's slot for the address: inserted when new and the set has
    // room; null when the address is new and the set is full.
    AddressSlot* findOrInsert(std::uint8_t kind, std::uint64_t high, std::uint64_t low, std::uint64_t hash) noexcept {
        if (!slots) return nullptr;
        std::size_t i = hash & (kAddressSlots - 1);
        for (;;) {
            AddressSlot& slot = slots[i];
            if (slot.generation != generation) {
                if (used.size() >= kAddressLimit) return nullptr;
                // The slot is empty for this generation, so it is claimed. The address limit is
                // checked first, which keeps at least half the slots empty; that guarantees the
                // probe loop always ends.
                slot = AddressSlot{high, low, generation, kind, nullptr, 0, 0};
                used.push_back(static_cast<std::uint32_t>(i));
                return &slot;
            }
            // Low is compared first because it differs most often.
            if (slot.low == low && slot.high == high && slot.kind == kind) return &slot;
            i = (i + 1) & (kAddressSlots - 1);
        }
    }

    // Sizes the tables once (the only allocations of recording).
    void prepare() {
        if (!slots) {
            // Made here only, so recording allocates once per Tables; clear() later reuses this
            // storage.
            slots = std::make_unique<AddressSlot[]>(kAddressSlots);  // value-initialised: generation 0
            used.reserve(kAddressLimit);
        }
    }

    void bindCountries(const Location* base, std::size_t count) {
        // Re-sizing only happens for a different index, so repeated calls with the same base are
        // free.
        if (countryBase == base) return;
        countryBase = base;
        // One slot per location of the index, so `location - countryBase` is a direct index. All
        // slots start at generation 0, and the table's generation restarts at 1.
        countries.assign(count, CountrySlot{nullptr, 0, 0, 0});
        countryOrder.clear();
        countryOrder.reserve(count);
        countryGeneration = 1;
    }
};

AtlasTrafficAccumulator::Interval::Interval() : tables_(std::make_unique<Tables>()) {}
AtlasTrafficAccumulator::Interval::~Interval() = default;
AtlasTrafficAccumulator::Interval::Interval(Interval&&) noexcept = default;
AtlasTrafficAccumulator::Interval& AtlasTrafficAccumulator::Interval::operator=(Interval&&) noexcept = default;

void AtlasTrafficAccumulator::Interval::clear() noexcept {
    if (tables_) tables_->clear();
}

std::size_t AtlasTrafficAccumulator::Interval::addressCount() const noexcept {
    return tables_ ? tables_->used.size() : 0;
}

bool AtlasTrafficAccumulator::Interval::addressLimitReached() const noexcept {
    return tables_ && tables_->addressLimitReached;
}

std::int64_t AtlasTrafficAccumulator::Interval::unlocatedPackets() const noexcept {
    return tables_ ? tables_->unlocated : 0;
}

AtlasTrafficSnapshot AtlasTrafficAccumulator::Interval::makeSnapshot() const {
    AtlasTrafficSnapshot snapshot;
    // Destinations is emplaced even when nothing was counted, so an empty interval still yields an
    // empty list rather than none.
    snapshot.destinations.emplace();
    if (!tables_) return snapshot;
    const Tables& t = *tables_;

    // Countries: one entry per country code, keeping the location it was
    // created with (two locations of the index may share a code).
    std::int64_t locatedPackets = 0;
    std::unordered_map<std::string_view, std::size_t> byCode;
    byCode.reserve(t.countryOrder.size());
    for (std::uint32_t index : t.countryOrder) {
        const CountrySlot& slot = t.countries[index];
        locatedPackets += slot.packets;
        // Slots with the same country code are merged into the first one seen, in countryOrder
        // order. The stored location is the one that slot was created with.
        auto [it, inserted] = byCode.try_emplace(slot.location->countryCode, snapshot.traffic.size());
        if (inserted) {
            snapshot.traffic.push_back({*slot.location, slot.bytes, slot.packets});
        } else {
            snapshot.traffic[it->second].bytes += slot.bytes;
            snapshot.traffic[it->second].packets += slot.packets;
        }
    }
    // std::sort is not stable, so countries with equal bytes may come out in any order.
    std::sort(snapshot.traffic.begin(), snapshot.traffic.end(),
              [](const auto& a, const auto& b) { return a.bytes > b.bytes; });

    std::vector<const AddressSlot*> destinations;
    destinations.reserve(t.used.size());
    for (std::uint32_t i : t.used)
        if (t.slots[i].location) destinations.push_back(&t.slots[i]);
    // Example: 30 located destinations give kept = 24, so only the 24 largest by bytes are sorted
    // to the front and copied.
    const std::size_t kept = std::min(destinations.size(), kDestinationsPerSnapshot);
    std::partial_sort(destinations.begin(), destinations.begin() + static_cast<std::ptrdiff_t>(kept),
                      destinations.end(), [](const AddressSlot* a, const AddressSlot* b) { return a->bytes > b->bytes; });
    snapshot.destinations->reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        const AddressSlot& slot = *destinations[i];
        snapshot.destinations->push_back(
            {makeAddress(slot.kind, slot.high, slot.low).numeric(), *slot.location, slot.bytes, slot.packets});
    }

    if (t.hasProbe) {
        snapshot.probe = AtlasTrafficSnapshot::Probe{AtlasCountryIndex::Address::ipv4(t.probeDestination).numeric(),
                                                     dotted(t.probeSource), *t.probeLocation};
    }
    snapshot.unlocatedPackets = t.unlocated;
    // Located packets are summed from the per-country slots. Packets to destinations left out once
    // the address limit was reached are still counted here.
    snapshot.activity.packets = t.unlocated + locatedPackets;
    snapshot.activity.addresses = static_cast<std::int64_t>(t.used.size());
    snapshot.activity.addressLimitReached = t.addressLimitReached;
    snapshot.activity.countries = static_cast<std::int64_t>(snapshot.traffic.size());
    return snapshot;
}

// ---- location cache -------------------------------------------------------

struct AtlasTrafficAccumulator::Cache {
    // The cache's slots are made together with the Cache itself, and its generation starts at 1
    // like the interval tables'.
    std::unique_ptr<CacheSlot[]> slots = std::make_unique<CacheSlot[]>(kCacheSlots);
    std::uint32_t generation = 1;
    std::size_t count = 0;

    void clear() noexcept {
        nextGeneration(generation, slots.get(), kCacheSlots);
        count = 0;
    }
};

// ---- accumulator ------------------------------------------------------------

AtlasTrafficAccumulator::AtlasTrafficAccumulator() = default;
AtlasTrafficAccumulator::~AtlasTrafficAccumulator() = default;
AtlasTrafficAccumulator::AtlasTrafficAccumulator(AtlasTrafficAccumulator&&) noexcept = default;
AtlasTrafficAccumulator& AtlasTrafficAccumulator::operator=(AtlasTrafficAccumulator&&) noexcept = default;

std::size_t AtlasTrafficAccumulator::cachedLocations() const noexcept { return cache_ ? cache_->count : 0; }

void AtlasTrafficAccumulator::bind(const AtlasCountryIndex* countries) noexcept {
    const auto locations = countries->locations();
    // Compares the storage pointer and size rather than the index object, so the same locations
    // reached through another index object count as the same index.
    if (locations.data() == boundLocations_ && locations.size() == boundCount_) return;
    // The very first bind has nothing to clear.
    if (boundLocations_ != nullptr) {
        // Another index: what was counted and cached points into the old one.
        interval_.clear();
        if (cache_) cache_->clear();
    }
    boundLocations_ = locations.data();
    boundCount_ = locations.size();
}

const AtlasCountryIndex::Location* AtlasTrafficAccumulator::locate(std::uint8_t kind, std::uint64_t high,
                                                                   std::uint64_t low, std::uint64_t hash,
                                                                   const AtlasCountryIndex* countries) noexcept {
    CacheSlot* slots = cache_->slots.get();
    std::size_t i = hash & (kCacheSlots - 1);
    for (;;) {
        CacheSlot& slot = slots[i];
        // Reaching an empty slot means the address is not cached, and `i` is left on that empty
        // slot, which the insert below then reuses.
        if (slot.generation != cache_->generation) break;
        if (slot.low == low && slot.high == high && slot.kind == kind) return slot.location;
        i = (i + 1) & (kCacheSlots - 1);
    }
    const Location* found = nullptr;
    // A lookup made without an index yields null, and that null is cached like any failed lookup.
    // The address then stays unlocated until the cache is cleared.
    if (countries)
        found = kind == kKindIPv4 ? countries->findIPv4(static_cast<std::uint32_t>(low)) : countries->findIPv6(high, low);
    // A full cache is not pruned: new addresses are then looked up each time.
    if (cache_->count < kCacheLimit) {
        // The count is capped at half the slots, so empty slots remain and the probe loop above
        // always ends.
        slots[i] = CacheSlot{high, low, found, cache_->generation, kind};
        ++cache_->count;
    }
    return found;
}

void AtlasTrafficAccumulator::record(PacketBytes packet, bool outbound, const AtlasCountryIndex* countries) noexcept {
    const std::size_t length = packet.size();
    // The empty check must come first, because the version is read from b[0].
    if (length == 0) return;
    const std::uint8_t* b = packet.data();
    // Used as an offset: inbound reads the source address, outbound the destination. For IPv6 that
    // is bytes 8 or 24, for IPv4 bytes 12 or 16.
    const unsigned o = outbound ? 1 : 0;
    const unsigned version = b[0] >> 4;

    std::uint8_t kind;
    std::uint64_t high = 0;
    std::uint64_t low;
    std::size_t headerLength = 0;
    if (version == 6) {
        // 40 bytes is the fixed IPv6 header, which covers both addresses.
        if (length < 40) return;
        kind = kKindIPv6;
        high = load64(b + 8 + 16 * o);
        low = load64(b + 16 + 16 * o);
    } else if (version == 4) {
        // Example: first byte 0x45 gives version 4 and a header length of 5 × 4 = 20 bytes. A
        // header shorter than 20 or longer than the packet is rejected, and that check also
        // guarantees both addresses are readable.
        headerLength = std::size_t{b[0] & 0x0Fu} * 4;
        if (headerLength < 20 || length < headerLength) return;
        kind = kKindIPv4;
        low = load32(b + 12 + 4 * o);
    } else {
        return;
    }

    // First recorded packet: make the tables (the only allocations here).
    try {
        // record() is noexcept, so a bad_alloc escaping these allocations would terminate the
        // process; the catch below turns it into an uncounted packet.
        if (!interval_.tables_) interval_.tables_ = std::make_unique<Interval::Tables>();
        interval_.tables_->prepare();
        if (!cache_) cache_ = std::make_unique<Cache>();
        if (countries) bind(countries);
        // Also without an index now: cached locations may still point into it.
        if (boundLocations_) interval_.tables_->bindCountries(boundLocations_, boundCount_);
    } catch (...) {
        return;  // out of memory: the packet goes uncounted, never the tunnel down
    }
    Interval::Tables& t = *interval_.tables_;
    const std::uint64_t hash = hashAddress(kind, high, low);

    // The destination lookup happens before the location lookup, so an address the full set cannot
    // take still counts toward its country.
    AddressSlot* destination = t.findOrInsert(kind, high, low, hash);
    if (!destination) t.addressLimitReached = true;

    const Location* location = locate(kind, high, low, hash, countries);
    if (!location) {
        ++t.unlocated;
        return;
    }

    // Valid because `location` comes from the bound index and bindCountries sized `countries` to
    // that index.
    CountrySlot& country = t.countries[static_cast<std::size_t>(location - t.countryBase)];
    // A slot from an older generation is restarted with this location, and its index is appended
    // so makeSnapshot visits countries in first-seen order.
    if (country.generation != t.countryGeneration) {
        country = CountrySlot{location, 0, 0, t.countryGeneration};
        t.countryOrder.push_back(static_cast<std::uint32_t>(location - t.countryBase));
    }
    country.bytes += static_cast<std::int64_t>(length);
    country.packets += 1;

    if (destination) {
        if (!destination->location) destination->location = location;
        destination->bytes += static_cast<std::int64_t>(length);
        destination->packets += 1;
    }

    // Only the first qualifying packet of an interval becomes the probe. For an outbound packet
    // `low` holds the destination, and bytes 12–15 hold the device's source.
    if (outbound && !t.hasProbe && kind == kKindIPv4 && isHTTPS(b, length, headerLength)) {
        t.hasProbe = true;
        t.probeDestination = static_cast<std::uint32_t>(low);
        t.probeSource = load32(b + 12);
        t.probeLocation = location;
    }
}

void AtlasTrafficAccumulator::takeInterval(std::uint64_t now, Interval& out) noexcept {
    // expires_ starts at 0, so the first call always drops what was counted. Example: a call at 10
    // s renews the lease to 14.5 s; a call at 13 s keeps the counts, while one at 16 s drops them.
    if (now >= expires_) {
        // The lease ran out (or never was): its counts and the cache go.
        expires_ = 0;
        if (cache_) cache_->clear();
        interval_.clear();
    }
    // The swap hands `out` the filled tables and gives the accumulator `out`'s previous tables.
    // Those are cleared next and reused, so alternating two intervals needs no new allocation.
    std::swap(interval_.tables_, out.tables_);
    interval_.clear();
    expires_ = now + kLeaseNanoseconds;
}

AtlasTrafficSnapshot AtlasTrafficAccumulator::snapshot(std::uint64_t now) {
    Interval taken;
    // A local interval receives the tables, so the tables it held before are cleared by the next
    // takeInterval rather than kept.
    takeInterval(now, taken);
    return taken.makeSnapshot();
}

void AtlasTrafficAccumulator::reset() noexcept {
    // Clearing keeps all storage, so recording after a reset allocates nothing.
    expires_ = 0;
    interval_.clear();
    if (cache_) cache_->clear();
}

}  // namespace halvo
