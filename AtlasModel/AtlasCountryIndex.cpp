#include "AtlasModel/AtlasCountryIndex.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "AtlasModel/MappedFile.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/OutsideJson.h"

namespace halvo {

namespace {

constexpr std::uint64_t kIPv4HeaderSize = 40;
constexpr std::uint64_t kIPv4RecordSize = 4;
constexpr std::uint32_t kMaxPrefixCount = 225;  // first-octet index must be shorter
constexpr std::uint64_t kIPv6MagicSize = 4;
constexpr std::uint64_t kIPv6RecordSize = 18;
// The /16s of 2000::/3, the space IPv6 lookups answer for.
constexpr std::uint64_t kIPv6FirstBucket = 0x2000;
constexpr std::uint64_t kIPv6BucketCount = 0x2000;
// Windows of the IPv6 search at or below this many records are where its
// probes start missing the caches (each level above has at most twice as
// many distinct probes as the one before, so the first levels' few records
// stay cached); the search fetches ahead there.
constexpr std::uint64_t kIPv6PrefetchWindow = 1 << 14;
constexpr std::uint8_t kIPv4Magic[3] = {0x53, 0x78, 0x47};  // "SxG"
constexpr std::uint8_t kIPv6Magic[4] = {0x41, 0x54, 0x36, 0x01};
constexpr std::uint32_t kNoLocation = std::numeric_limits<std::uint32_t>::max();

inline std::uint32_t loadBE32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline std::uint64_t loadBE64(const std::uint8_t* p) noexcept {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
    return value;
}

// Whether the 128-bit start of the IPv6 record at `record` is at or below
// the key: one 128-bit compare, which the compiler does without a jump.
inline bool startIsAtOrBelow(const std::uint8_t* record, std::uint64_t keyHigh, std::uint64_t keyLow) noexcept {
    const unsigned __int128 start = (static_cast<unsigned __int128>(loadBE64(record)) << 64) | loadBE64(record + 8);
    return start <= ((static_cast<unsigned __int128>(keyHigh) << 64) | keyLow);
}

// `ifAtOrBelow` when the start of the IPv6 record at `record` is at or below
// the key, else `ifAbove`. The search below must stay free of branches (a
// mispredicted jump per level was the main cost of the search on random
// addresses); this select compiles to a conditional move.
inline const std::uint8_t* pickByStart(const std::uint8_t* record, const std::uint8_t* ifAbove,
                                       const std::uint8_t* ifAtOrBelow, std::uint64_t keyHigh,
                                       std::uint64_t keyLow) noexcept {
    return startIsAtOrBelow(record, keyHigh, keyLow) ? ifAtOrBelow : ifAbove;
}

// Fetches the three records one two-level step of the IPv6 search reads in
// the window starting at `window` (byte offsets `quarter`, `half` and both).
// A function of its own: GCC 12 silently dropped these prefetches when they
// were written in a lambda.
inline void fetchSearchStep(const std::uint8_t* window, std::uint64_t quarter, std::uint64_t half) noexcept {
    __builtin_prefetch(window + quarter);
    __builtin_prefetch(window + half);
    __builtin_prefetch(window + half + quarter);
}

// "0" to "255" written without sign or leading zeros: the only names an
// IPv4 record's one-byte ID can reach.
std::optional<std::uint8_t> canonicalByteID(const std::string& name) {
    if (name.empty() || name.size() > 3) return std::nullopt;
    if (name.size() > 1 && name[0] == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// Order of country IDs when two countries share a code: canonical decimal
// IDs by value, above any other name; other names by their bytes. The
// higher one keeps the code, so the winner does not depend on the order in
// which the list was read.
struct IDRank {
    bool canonical = false;
    std::uint64_t value = 0;
    std::string_view name;

    static IDRank of(std::string_view name) {
        IDRank rank{false, 0, name};
        if (name.empty() || name.size() > 19 || (name.size() > 1 && name[0] == '0')) return rank;
        std::uint64_t value = 0;
        for (char c : name) {
            if (c < '0' || c > '9') return rank;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        rank.canonical = true;
        rank.value = value;
        return rank;
    }

    friend bool operator<(const IDRank& a, const IDRank& b) {
        if (a.canonical != b.canonical) return !a.canonical;
        if (a.value != b.value) return a.value < b.value;
        return a.name < b.name;
    }
};

}  // namespace

struct AtlasCountryIndex::Storage {
    MappedFile ipv4File;
    std::optional<MappedFile> ipv6File;

    // IPv4 table, checked at load so that every index entry and every record
    // a lookup can reach lies inside the file.
    const std::uint8_t* ipv4 = nullptr;
    std::uint32_t entries = 0;       // N
    std::uint32_t prefixCount = 0;   // P
    std::uint64_t indexOffset = 0;   // 40 + K: first-octet index
    std::uint64_t start = 0;         // first range record

    const std::uint8_t* ipv6Records = nullptr;
    std::uint64_t ipv6Count = 0;
    // First-level index of the IPv6 table over 2000::/3 by /16: entry b is
    // the first record starting at or above 2000::/16 + b (entry 8192 for
    // 4000::), so a lookup searches only the records of its /16 and the one
    // before them. Most of 2000::/3 is unallocated: there no record starts
    // inside the /16 and the answer is known without a search.
    std::vector<std::uint32_t> ipv6Buckets;

    std::vector<Location> locations;  // each country once, in list order
    std::array<std::uint32_t, 256> byID{};
    // Two-byte country code (first byte * 256 + second) -> slot in
    // `locations`, kNoLocation where no country has the code. A flat table:
    // one load, no search, at the end of every IPv6 lookup.
    std::vector<std::uint32_t> byCode;

    explicit Storage(MappedFile file) : ipv4File(std::move(file)) {}
};

std::uint64_t AtlasCountryIndex::readInt(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                         unsigned count) noexcept {
    if (count == 0 || count > 8 || offset > bytes.size() || bytes.size() - offset < count) return 0;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i) value = (value << 8) | bytes[offset + i];
    return value;
}

std::optional<AtlasCountryIndex> AtlasCountryIndex::load() { return load(Bundle::main()); }

std::optional<AtlasCountryIndex> AtlasCountryIndex::load(const Bundle& bundle) {
    std::optional<std::filesystem::path> ipv4;
    auto countries = bundle.urlForResource("AtlasCountries", "json");
    if (countries) ipv4 = bundle.urlForResource("AtlasIPv4", "dat");
    return loadFiles(countries, ipv4, bundle.urlForResource("AtlasIPv6", "dat"));
}

std::optional<AtlasCountryIndex> AtlasCountryIndex::loadFromDirectory(const std::filesystem::path& directory) {
    return loadFiles(directory / "AtlasCountries.json", directory / "AtlasIPv4.dat", directory / "AtlasIPv6.dat");
}

std::optional<AtlasCountryIndex> AtlasCountryIndex::loadFiles(const std::optional<std::filesystem::path>& countries,
                                                              const std::optional<std::filesystem::path>& ipv4,
                                                              const std::optional<std::filesystem::path>& ipv6) {
    if (!countries || !ipv4) return std::nullopt;

    auto ipv4File = MappedFile::open(*ipv4);
    if (!ipv4File) return std::nullopt;
    const auto data = ipv4File->bytes();
    if (data.size() < kIPv4HeaderSize) return std::nullopt;
    if (!std::equal(std::begin(kIPv4Magic), std::end(kIPv4Magic), data.begin()) || data[3] != 22 || data[8] != 1 ||
        data[19] != 1)
        return std::nullopt;

    auto countryText = readWholeFile(*countries);
    if (!countryText) return std::nullopt;
    auto parsedList =
        parseOutsideJson(std::string_view(reinterpret_cast<const char*>(countryText->data()), countryText->size()));
    if (!parsedList || !parsedList->is_object()) return std::nullopt;
    const nlohmann::json& list = *parsedList;

    auto storage = std::make_shared<Storage>(std::move(*ipv4File));
    storage->byID.fill(kNoLocation);
    std::vector<std::string> names;
    storage->locations.reserve(list.size());
    names.reserve(list.size());
    for (const auto& [name, value] : list.items()) {
        auto location = Location::fromJSON(value);
        if (!location) return std::nullopt;
        if (auto id = canonicalByteID(name)) storage->byID[*id] = static_cast<std::uint32_t>(storage->locations.size());
        storage->locations.push_back(std::move(*location));
        names.push_back(name);
    }

    // Header fields, all in 64-bit arithmetic: the largest values a crafted
    // header can carry must not wrap around the bounds check below.
    const std::uint64_t prefixCount = data[10];
    const std::uint64_t entries = readInt(data, 15, 4);
    const std::uint64_t packLength = readInt(data, 38, 2);
    const std::uint64_t secondIndexCount = readInt(data, 11, 2);
    const std::uint64_t start = kIPv4HeaderSize + packLength + 4 * (secondIndexCount + prefixCount);
    if (entries == 0 || prefixCount >= kMaxPrefixCount) return std::nullopt;
    if (data.size() < start + kIPv4RecordSize * entries) return std::nullopt;

    storage->ipv4 = storage->ipv4File.bytes().data();
    storage->entries = static_cast<std::uint32_t>(entries);
    storage->prefixCount = static_cast<std::uint32_t>(prefixCount);
    storage->indexOffset = kIPv4HeaderSize + packLength;
    storage->start = start;

    // Code table: the two UTF-8 bytes of each code; longer or shorter codes
    // are left out. A shared code goes to the highest-ranked ID.
    std::vector<std::pair<std::uint16_t, std::uint32_t>> codes;
    for (std::uint32_t i = 0; i < storage->locations.size(); ++i) {
        const auto& code = storage->locations[i].countryCode;
        if (code.size() != 2) continue;
        codes.emplace_back(static_cast<std::uint16_t>((static_cast<std::uint8_t>(code[0]) << 8) |
                                                      static_cast<std::uint8_t>(code[1])),
                           i);
    }
    std::sort(codes.begin(), codes.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return IDRank::of(names[b.second]) < IDRank::of(names[a.second]);  // best first within a code
    });
    storage->byCode.assign(std::size_t{1} << 16, kNoLocation);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (i == 0 || codes[i - 1].first != codes[i].first) storage->byCode[codes[i].first] = codes[i].second;
    }

    // The IPv6 table is optional: anything wrong with it only leaves IPv6
    // lookups without answers.
    if (ipv6) {
        if (auto file = MappedFile::open(*ipv6)) {
            const auto bytes = file->bytes();
            if (bytes.size() > kIPv6MagicSize && (bytes.size() - kIPv6MagicSize) % kIPv6RecordSize == 0 &&
                std::equal(std::begin(kIPv6Magic), std::end(kIPv6Magic), bytes.begin())) {
                storage->ipv6Records = bytes.data() + kIPv6MagicSize;
                storage->ipv6Count = (bytes.size() - kIPv6MagicSize) / kIPv6RecordSize;
                storage->ipv6File = std::move(file);
                storage->ipv6Buckets.resize(kIPv6BucketCount + 1);
                std::uint64_t record = 0;
                for (std::uint64_t b = 0; b <= kIPv6BucketCount; ++b) {
                    const std::uint64_t bucketHigh = (kIPv6FirstBucket + b) << 48;
                    while (record < storage->ipv6Count &&
                           loadBE64(storage->ipv6Records + kIPv6RecordSize * record) < bucketHigh)
                        ++record;
                    storage->ipv6Buckets[b] = static_cast<std::uint32_t>(record);
                }
            }
        }
    }
    return AtlasCountryIndex(std::move(storage));
}

const AtlasCountryIndex::Location* AtlasCountryIndex::findIPv4(std::uint32_t address) const noexcept {
    const Storage& s = *storage_;
    if (!isPublic(address)) return nullptr;
    const std::uint32_t octet = address >> 24;
    if (octet == 0 || octet >= s.prefixCount) return nullptr;

    const std::uint8_t* index = s.ipv4 + s.indexOffset;
    std::uint32_t lo = loadBE32(index + 4 * (octet - 1));
    std::uint32_t hi = loadBE32(index + 4 * octet);
    if (lo >= hi || hi > s.entries) return nullptr;

    // Upper bound of the low 24 bits among the block's record starts. A
    // record is 3 start bytes and the ID byte, so one 32-bit load gives
    // start << 8 | id. The search is branch-free (the compiler turns the
    // select into a conditional move): random addresses would mispredict
    // every step of a branching search, and without branches lookups of
    // consecutive packets overlap in the pipeline.
    const std::uint32_t key = address & 0xFFFFFF;
    const std::uint32_t first = lo;
    const std::uint8_t* records = s.ipv4 + s.start;
    auto startOf = [records](std::uint32_t i) { return loadBE32(records + 4 * std::uint64_t{i}) >> 8; };
    std::uint32_t length = hi - lo;
    while (length > 1) {
        const std::uint32_t half = length / 2;
        lo = startOf(lo + half) <= key ? lo + half : lo;
        length -= half;
    }
    lo += startOf(lo) <= key ? 1 : 0;  // now the first record whose start lies above the key
    if (lo == first) return nullptr;  // below the block's first start: no fall-back to the previous block
    const std::uint32_t slot = s.byID[records[4 * (std::uint64_t{lo} - 1) + 3]];
    return slot == kNoLocation ? nullptr : &s.locations[slot];
}

const AtlasCountryIndex::Location* AtlasCountryIndex::findIPv6(std::uint64_t high, std::uint64_t low) const noexcept {
    if ((high >> 61) != 1) return nullptr;                      // only 2000::/3
    if ((high >> 32) == 0x20010db8ULL) return nullptr;           // documentation prefix
    const Storage& s = *storage_;
    if (s.ipv6Count == 0) return nullptr;

    // Upper bound of the key among the 128-bit record starts: the answer is
    // the last record whose start is at or below the key. `at` is the last
    // record known to be at or below it (or the first record, still
    // unchecked), and the answer lies in [at, at + length). Each level of
    // the search halves `length` the same way whatever the key, so the loops
    // run the same number of times for every lookup and, free of branches,
    // consecutive lookups overlap in the pipeline.
    //
    // Two levels are decided per step: the first level's record and both
    // records the second level may compare are read at once, and the
    // second level's outcome is chosen by the first, which is exactly what
    // two single levels would do but without waiting for one load before
    // the next. The table is megabytes large and the deeper levels miss the
    // caches, so there the next step's records in each of the four windows
    // this step can leave are fetched while this step is decided. Higher
    // up, windows are so few that their records stay cached.
    //
    // The table's records are sorted by start, so this finds the same record
    // as the textbook search with mid = (lo + hi) / 2; the tests compare the
    // two.
    // Only the records of the key's /16, and the one before them (which
    // began below the /16 and may run into it), can hold the key.
    const std::uint64_t bucket = (high >> 48) - kIPv6FirstBucket;
    const std::uint64_t firstInBucket = s.ipv6Buckets[bucket];
    const std::uint64_t first = firstInBucket == 0 ? 0 : firstInBucket - 1;
    const std::uint64_t end = s.ipv6Buckets[bucket + 1];
    if (end == first) return nullptr;  // below every record
    const std::uint8_t* const records = s.ipv6Records + kIPv6RecordSize * first;
    const std::uint8_t* at = records;
    std::uint64_t length = end - first;
    while (length >= 4) {
        const std::uint64_t half = length / 2;
        const std::uint64_t quarter = (length - half) / 2;
        length -= half + quarter;
        const std::uint8_t* const lower = at + kIPv6RecordSize * quarter;
        const std::uint8_t* const middle = at + kIPv6RecordSize * half;
        const std::uint8_t* const upper = middle + kIPv6RecordSize * quarter;
        if (length >= 4 && length <= kIPv6PrefetchWindow) {
            const std::uint64_t nextHalf = kIPv6RecordSize * (length / 2);
            const std::uint64_t nextQuarter = kIPv6RecordSize * ((length - length / 2) / 2);
            fetchSearchStep(at, nextQuarter, nextHalf);
            fetchSearchStep(lower, nextQuarter, nextHalf);
            fetchSearchStep(middle, nextQuarter, nextHalf);
            fetchSearchStep(upper, nextQuarter, nextHalf);
        }
        const std::uint8_t* const belowMiddle = pickByStart(lower, at, lower, high, low);
        const std::uint8_t* const aboveMiddle = pickByStart(upper, middle, upper, high, low);
        at = pickByStart(middle, belowMiddle, aboveMiddle, high, low);
    }
    while (length > 1) {
        const std::uint64_t half = length / 2;
        length -= half;
        // A step of 0 or `half` records, written as an offset: GCC 12
        // compiles the select form of this loop into a jump.
        const std::uint64_t step = kIPv6RecordSize * half;
        at += step * static_cast<std::uint64_t>(startIsAtOrBelow(at + step, high, low));
    }
    // `at` only ever moves to records at or below the key, so only the first
    // record can still lie above it: then the key is below every start.
    if (at == records && !startIsAtOrBelow(records, high, low)) return nullptr;
    const auto code = static_cast<std::uint16_t>((at[16] << 8) | at[17]);
    const std::uint32_t slot = s.byCode[code];
    return slot == kNoLocation ? nullptr : &s.locations[slot];
}

const AtlasCountryIndex::Location* AtlasCountryIndex::find(const Address& address) const noexcept {
    return address.isIPv4() ? findIPv4(address.ipv4Value()) : findIPv6(address.high(), address.low());
}

std::optional<AtlasCountryIndex::Location> AtlasCountryIndex::location(const Address& address) const {
    if (const Location* found = find(address)) return *found;
    return std::nullopt;
}

std::optional<AtlasCountryIndex::Location> AtlasCountryIndex::lookupIPv4(std::uint32_t address) const {
    if (const Location* found = findIPv4(address)) return *found;
    return std::nullopt;
}

std::optional<AtlasCountryIndex::Location> AtlasCountryIndex::lookupIPv6(std::uint64_t high, std::uint64_t low) const {
    if (const Location* found = findIPv6(high, low)) return *found;
    return std::nullopt;
}

std::span<const AtlasCountryIndex::Location> AtlasCountryIndex::locations() const noexcept {
    return storage_->locations;
}

std::uint32_t AtlasCountryIndex::entries() const noexcept { return storage_->entries; }
std::uint32_t AtlasCountryIndex::prefixCount() const noexcept { return storage_->prefixCount; }
std::uint64_t AtlasCountryIndex::start() const noexcept { return storage_->start; }
bool AtlasCountryIndex::hasIPv6Table() const noexcept { return storage_->ipv6Count > 0; }

}  // namespace halvo
