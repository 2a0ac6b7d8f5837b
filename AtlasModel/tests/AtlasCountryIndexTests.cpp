/*
 * Exercises AtlasCountryIndex end to end: each fixture test writes a country list, an IPv4 table
 * built with SypexBuilder and optionally an IPv6 table built with IPv6TableBuilder into a
 * temporary directory, loads them, and checks what the index answers. The loading tests corrupt
 * one header field or resource at a time and expect no index at all, while a bad IPv6 table only
 * leaves the index without IPv6 answers. The lookup tests cover block edges, the public-address
 * gate, out-of-range index entries and how IDs and two-byte codes resolve to locations. The two
 * randomized tests build large synthetic tables and compare every lookup against a plain
 * upper-bound binary search kept in this file.
 */
#include "AtlasModel/AtlasCountryIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "AtlasModel/tests/AtlasFixtures.h"
#include "Platform/Foundation/Bundle.h"

namespace halvo {
namespace {

using namespace atlas_fixtures;
using Location = AtlasCountryIndex::Location;
using Address = AtlasCountryIndex::Address;

// Shared fixture locations; threeCountries() assigns them IDs 1, 2 and 3, and standardTable()
// refers to those IDs.
const Location kRed{"RD", "Red", 1.5, 2.5};
const Location kGreen{"GR", "Green", -3, 4};
const Location kBlue{"BL", "Blue", 10, -20};

// Builds the default country list: "1" maps to Red, "2" to Green and "3" to Blue.
std::string threeCountries() { return countryListJSON({{"1", kRed}, {"2", kGreen}, {"3", kBlue}}); }

// Octet 10 is private, so public test blocks use octets 5, 6, 7 and 9.
SypexBuilder standardTable() {
    return SypexBuilder()
        .range(ipv4(5, 0, 0, 0), 1)
        .range(ipv4(5, 0, 1, 0), 2)
        .range(ipv4(5, 128, 0, 0), 3)
        // octet 6: no records at all (empty block)
        .range(ipv4(7, 0, 1, 0), 2)  // block that does not start at 0
        .range(ipv4(9, 0, 0, 0), 0)  // ID 0 has no country
        .range(ipv4(9, 1, 0, 0), 77);  // ID 77 has no country
}

class CountryIndexTest : public ::testing::Test {
protected:
    // Rewrites the subdirectory "r" on every call and returns whatever loadFromDirectory gives, so
    // one test can load several variants in turn.
    std::optional<AtlasCountryIndex> load(const Bytes& ipv4Table, const std::string& countries = threeCountries(),
                                          std::optional<Bytes> ipv6Table = std::nullopt) {
        // Clearing first matters: without it an AtlasIPv6.dat left by an earlier call would still
        // be read when ipv6Table is nullopt.
        std::filesystem::remove_all(dir_.path() / "r");
        writeFile(dir_.path() / "r" / "AtlasCountries.json", countries);
        writeFile(dir_.path() / "r" / "AtlasIPv4.dat", ipv4Table);
        if (ipv6Table) writeFile(dir_.path() / "r" / "AtlasIPv6.dat", *ipv6Table);
        return AtlasCountryIndex::loadFromDirectory(dir_.path() / "r");
    }
    // Each test gets its own directory, so files written by one test never reach another.
    TemporaryDirectory dir_;
};

// ---- Loading -------------------------------------------------------------

struct RejectCase {
    // Printed with a failed expectation so the report shows which corruption was wrongly accepted.
    const char* name;
    // Mutates a freshly built copy of the table in place; the builder argument is there for cases
    // that need its offsets.
    std::function<void(Bytes&, const SypexBuilder&)> corrupt;
};

// Each case changes one header field or the length of an otherwise valid table and expects loading
// to fail.
TEST_F(CountryIndexTest, HeaderRejectionTable) {
    const RejectCase cases[] = {
        {"39 bytes", [](Bytes& b, const SypexBuilder&) { b.resize(39); }},
        {"empty file", [](Bytes& b, const SypexBuilder&) { b.clear(); }},
        {"magic", [](Bytes& b, const SypexBuilder&) { b[2] = 'g'; }},
        {"version 21", [](Bytes& b, const SypexBuilder&) { b[3] = 21; }},
        {"type 2", [](Bytes& b, const SypexBuilder&) { b[8] = 2; }},
        {"ID width 2", [](Bytes& b, const SypexBuilder&) { b[19] = 2; }},
        {"P = 225", [](Bytes& b, const SypexBuilder&) { b[10] = 225; }},
        {"P = 255", [](Bytes& b, const SypexBuilder&) { b[10] = 255; }},
        {"N = 0", [](Bytes& b, const SypexBuilder&) { putBigEndian(b, 15, 0, 4); }},
        {"one byte short", [](Bytes& b, const SypexBuilder&) { b.pop_back(); }},
        // Counts so large that 32-bit size arithmetic would wrap around.
        {"N = 2^32-1", [](Bytes& b, const SypexBuilder&) { putBigEndian(b, 15, 0xFFFFFFFF, 4); }},
        {"N = 2^30", [](Bytes& b, const SypexBuilder&) { putBigEndian(b, 15, 0x40000000, 4); }},
        {"K = 65535", [](Bytes& b, const SypexBuilder&) { putBigEndian(b, 38, 0xFFFF, 2); }},
        {"M = 65535", [](Bytes& b, const SypexBuilder&) { putBigEndian(b, 11, 0xFFFF, 2); }},
    };
    const SypexBuilder builder = standardTable();
    // Loading the untouched table first shows that any later rejection comes from the corruption
    // alone.
    ASSERT_TRUE(load(builder.build())) << "the uncorrupted table must load";
    for (const auto& c : cases) {
        // A new build for every case keeps corruptions from piling up across iterations.
        Bytes bytes = builder.build();
        c.corrupt(bytes, builder);
        EXPECT_FALSE(load(bytes)) << c.name;
    }
}

// Each list has exactly one fault: a missing longitude, a latitude given as a string, a null
// member, an array instead of an object, JSON cut short, and an empty text.
TEST_F(CountryIndexTest, CountryListRejections) {
    const Bytes table = standardTable().build();
    const char* lists[] = {
        R"({"1":{"countryCode":"RD","country":"Red","latitude":1}})",  // no longitude
        R"({"1":{"countryCode":"RD","country":"Red","latitude":"1","longitude":2}})",
        R"({"1":null})",
        R"([{"countryCode":"RD","country":"Red","latitude":1,"longitude":2}])",
        R"({"1":{"countryCode":"RD")",
        "",
    };
    for (const char* list : lists) EXPECT_FALSE(load(table, list)) << list;
}

// Directory "a" lacks the country list, "b" lacks the IPv4 table, and in "c" the IPv4 table's path
// is a directory; none of them gives an index.
TEST_F(CountryIndexTest, MissingRequiredResourcesGiveNoIndex) {
    writeFile(dir_.path() / "a" / "AtlasIPv4.dat", standardTable().build());
    EXPECT_FALSE(AtlasCountryIndex::loadFromDirectory(dir_.path() / "a"));
    writeFile(dir_.path() / "b" / "AtlasCountries.json", threeCountries());
    EXPECT_FALSE(AtlasCountryIndex::loadFromDirectory(dir_.path() / "b"));
    std::filesystem::create_directories(dir_.path() / "c" / "AtlasIPv4.dat");  // a folder, not a file
    writeFile(dir_.path() / "c" / "AtlasCountries.json", threeCountries());
    EXPECT_FALSE(AtlasCountryIndex::loadFromDirectory(dir_.path() / "c"));
}

// Adding a pack description and a second index moves the records further into the file, and the
// index must still find them.
TEST_F(CountryIndexTest, AcceptsExactSizeTrailingBytesPackAndSecondIndex) {
    SypexBuilder builder = standardTable();
    builder.packDescription("country:id").secondIndexCount(3);
    Bytes bytes = builder.build();
    auto exact = load(bytes);
    ASSERT_TRUE(exact);
    // Six records, one for each range() call in standardTable().
    EXPECT_EQ(exact->entries(), 6u);
    EXPECT_EQ(exact->prefixCount(), 224u);
    // start() has to equal the offset the builder reports, so the pack and the second index are
    // skipped when the records are located.
    EXPECT_EQ(exact->start(), builder.recordsOffset());
    EXPECT_EQ(exact->lookupIPv4(ipv4(5, 128, 9, 9)), kBlue);

    // Three extra bytes after the records still load, unlike the "one byte short" case, which is
    // rejected.
    bytes.insert(bytes.end(), {1, 2, 3});
    auto trailing = load(bytes);
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->lookupIPv4(ipv4(5, 0, 1, 1)), kGreen);
}

// The main bundle's files are read from its Resources subdirectory.
TEST_F(CountryIndexTest, LoadsFromMainBundleResources) {
    writeTinyResources(dir_.path() / "Bundle" / "Resources");
    Bundle::setMainForTesting(dir_.path() / "Bundle");
    auto index = AtlasCountryIndex::load();
    // The override is cleared before the ASSERT, because a failed ASSERT returns at once and would
    // leave the test bundle in place for later tests.
    Bundle::setMainForTesting(std::nullopt);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->location(*Address::fromNumeric("8.8.8.8")), tiny::kUnitedStates);
    EXPECT_EQ(index->location(*Address::fromNumeric("2606:4700::1111")), tiny::kAustralia);
    // A bundle whose directory holds none of the resources yields no index.
    EXPECT_FALSE(AtlasCountryIndex::load(Bundle(dir_.path() / "Empty")));
}

// Other components' tests rely on the tiny set's documented answers.
TEST_F(CountryIndexTest, TinyResourcesAnswerAsDocumented) {
    // The tiny resources include an IPv6 table, so both address families are checked through
    // location().
    writeTinyResources(dir_.path() / "tiny");
    auto index = AtlasCountryIndex::loadFromDirectory(dir_.path() / "tiny");
    ASSERT_TRUE(index);
    const std::pair<const char*, const Location*> cases[] = {
        {"8.8.8.8", &tiny::kUnitedStates},   {"8.0.0.0", &tiny::kUnitedStates},  {"1.1.1.1", &tiny::kAustralia},
        {"192.0.2.255", &tiny::kGermany},    {"198.51.100.7", &tiny::kJapan},    {"203.0.113.1", &tiny::kFrance},
        {"2001:4860::8888", &tiny::kUnitedStates}, {"2606:4700::1", &tiny::kAustralia}, {"3fff:fff::1", &tiny::kGermany},
        {"1.1.2.0", nullptr},                {"192.0.3.0", nullptr},             {"9.9.9.9", nullptr},
        {"10.0.0.1", nullptr},               {"2001:4861::", nullptr},           {"3fff:1000::", nullptr},
    };
    // A structured binding walks the text and expected-location pairs, and the text is printed
    // when a case fails.
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(index->location(*Address::fromNumeric(text)), expected ? std::optional(*expected) : std::nullopt)
            << text;
}

// The copy is taken inside a scope that then ends, so the original is destroyed before the copy is
// used.
TEST_F(CountryIndexTest, CopiesOutliveTheOriginal) {
    std::optional<AtlasCountryIndex> copy;
    const Location* pointer = nullptr;
    {
        auto index = load(standardTable().build());
        ASSERT_TRUE(index);
        copy = *index;
        // The pointer is read from the original, yet the test requires the copy to return this
        // very address, so the location storage must outlive the index it was read from.
        pointer = index->findIPv4(ipv4(5, 0, 0, 1));
    }
    EXPECT_EQ(copy->findIPv4(ipv4(5, 0, 0, 1)), pointer);
    EXPECT_EQ(copy->lookupIPv4(ipv4(5, 0, 0, 1)), kRed);
}

// ---- IPv4 lookups --------------------------------------------------------

TEST_F(CountryIndexTest, BlockEdges) {
    // Probes each record's first address, the address just before the next start, empty and
    // missing blocks, and IDs without a country.
    auto index = load(standardTable().build());
    ASSERT_TRUE(index);
    struct Case {
        std::uint32_t address;
        const Location* expected;
    };
    const Case cases[] = {
        {ipv4(5, 0, 0, 0), &kRed},          // block start
        {ipv4(5, 0, 0, 255), &kRed},        // just below the next start
        {ipv4(5, 0, 1, 0), &kGreen},        // exactly at a start
        {ipv4(5, 127, 255, 255), &kGreen},  // just below the last start
        {ipv4(5, 128, 0, 0), &kBlue},
        {ipv4(5, 255, 255, 255), &kBlue},   // above the last start: last record
        {ipv4(6, 0, 0, 1), nullptr},        // empty block
        {ipv4(7, 0, 0, 255), nullptr},      // below the block's first start; no fall-back to block 6 or 5
        {ipv4(7, 0, 1, 0), &kGreen},
        {ipv4(9, 0, 5, 5), nullptr},        // ID 0 without a country
        {ipv4(9, 200, 0, 0), nullptr},      // ID 77 without a country
        {ipv4(4, 255, 255, 255), nullptr},  // block before any record
        {ipv4(11, 0, 0, 0), nullptr},       // block after the last record
    };
    // Both forms are checked: findIPv4 returns a pointer or nullptr, and lookupIPv4 returns an
    // optional copy, and the two must agree.
    for (const auto& c : cases) {
        const Location* found = index->findIPv4(c.address);
        if (c.expected) {
            EXPECT_TRUE(found && *found == *c.expected) << Address::ipv4(c.address).numeric();
        } else {
            EXPECT_EQ(found, nullptr) << Address::ipv4(c.address).numeric();
        }
        EXPECT_EQ(index->lookupIPv4(c.address), c.expected ? std::optional(*c.expected) : std::nullopt);
    }
}

TEST_F(CountryIndexTest, PrivateAddressesAreNeverLookedUp) {
    // Records exist for octets 10 and 100, but gated addresses never reach them.
    auto index = load(SypexBuilder().range(ipv4(10, 0, 0, 0), 1).range(ipv4(100, 0, 0, 0), 1).build());
    ASSERT_TRUE(index);
    EXPECT_FALSE(index->lookupIPv4(ipv4(10, 1, 2, 3)));
    EXPECT_FALSE(index->lookupIPv4(ipv4(100, 64, 0, 1)));
    EXPECT_EQ(index->lookupIPv4(ipv4(100, 63, 255, 255)), kRed);
    // location() with an Address goes through the same gate as lookupIPv4.
    EXPECT_FALSE(index->location(Address::ipv4(ipv4(100, 100, 0, 1))));
}

// The prefix count P limits which first octets the index covers; a first octet equal to or above P
// finds nothing even when a record exists.
TEST_F(CountryIndexTest, FirstOctetAtOrAbovePrefixCountFindsNothing) {
    auto withP = [&](std::uint8_t p) {
        // Two records, at octet 1 (ID 1, Red) and octet 5 (ID 2), under whichever P the caller
        // gives.
        return load(SypexBuilder().prefixCount(p).range(ipv4(1, 0, 0, 0), 1).range(ipv4(5, 0, 0, 0), 2).build());
    };
    auto p5 = withP(5);
    ASSERT_TRUE(p5);
    EXPECT_EQ(p5->lookupIPv4(ipv4(1, 2, 3, 4)), kRed);
    EXPECT_FALSE(p5->lookupIPv4(ipv4(5, 2, 3, 4)));  // record exists but octet 5 is not indexed
    // With P of 0 or 1 no octet is indexed, yet the table still loads; octet 1 then finds nothing.
    for (std::uint8_t p : {0, 1}) {
        auto index = withP(p);
        ASSERT_TRUE(index) << int(p);
        EXPECT_FALSE(index->lookupIPv4(ipv4(1, 2, 3, 4))) << int(p);
    }
}

TEST_F(CountryIndexTest, IndexEntriesPastTheRecordCountFindNothing) {
    SypexBuilder builder = standardTable();
    Bytes bytes = builder.build();
    // Block 5 ends at entry 5: point it far past N, and block 9 at 2^32 - 1.
    putBigEndian(bytes, builder.indexEntryOffset(5), 7, 4);
    // The largest 32-bit value checks that adding to or comparing an index entry cannot wrap
    // around into a valid record.
    putBigEndian(bytes, builder.indexEntryOffset(9), 0xFFFFFFFF, 4);
    auto index = load(bytes);
    ASSERT_TRUE(index);
    EXPECT_FALSE(index->lookupIPv4(ipv4(5, 0, 0, 1)));
    EXPECT_FALSE(index->lookupIPv4(ipv4(9, 0, 0, 1)));
    // A decreasing pair of entries is an empty block.
    putBigEndian(bytes, builder.indexEntryOffset(4), 2, 4);
    putBigEndian(bytes, builder.indexEntryOffset(5), 1, 4);
    index = load(bytes);
    ASSERT_TRUE(index);
    EXPECT_FALSE(index->lookupIPv4(ipv4(5, 0, 0, 1)));
}

// IDs in the table are matched to list keys only by their canonical decimal spelling, so "007" and
// "+8" never match IDs 7 and 8.
TEST_F(CountryIndexTest, IDsResolveOnlyThroughCanonicalNames) {
    const std::string list = countryListJSON(
        {{"0", kRed}, {"007", kGreen}, {"+8", kBlue}, {"256", {"XX", "Nowhere", 0, 0}}, {"9", kBlue}});
    auto index = load(SypexBuilder()
                          .range(ipv4(5, 0, 0, 0), 0)
                          .range(ipv4(5, 1, 0, 0), 7)
                          .range(ipv4(5, 2, 0, 0), 8)
                          .range(ipv4(5, 3, 0, 0), 9)
                          .build(),
                      list);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->lookupIPv4(ipv4(5, 0, 0, 1)), kRed);  // "0" is a valid ID when the list names it
    EXPECT_FALSE(index->lookupIPv4(ipv4(5, 1, 0, 1)));     // "007" is never reached
    EXPECT_FALSE(index->lookupIPv4(ipv4(5, 2, 0, 1)));     // nor "+8"
    EXPECT_EQ(index->lookupIPv4(ipv4(5, 3, 0, 1)), kBlue);
    // Unreachable members such as "007", "+8" and "256" are still loaded, giving five locations.
    EXPECT_EQ(index->locations().size(), 5u);  // every member is loaded all the same
}

// The IPv4 search, whatever its inner workings, must find the record the
// textbook upper-bound search over the address's block finds: the last one
// whose start is at or below the address, none below the block's first
// start. Neighbouring records carry different IDs, so a lookup that lands on
// a neighbour names the wrong country.
struct SyntheticIPv4Table {
    // Keys are first octets; each vector holds the low 24 bits of every record's start together
    // with the code of the record's ID.
    std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::string>>> blocks;  // octet -> sorted (start, code)
    Bytes bytes;
    std::string countries;
};

// IDs 1 to 250 are handed out in turn, so records next to each other always carry different IDs.
constexpr int kSyntheticIDs = 250;

std::string syntheticIPv4Code(int id) {
    // Two letters from the quotient and remainder by 26, so each ID gets its own code; for example
    // 27 gives "BB" and 250 gives "JQ".
    return {static_cast<char>('A' + id / 26), static_cast<char>('A' + id % 26)};
}

// Blocks of every size from 1 to 70 records, then 127 to 129, 1000, 4097
// and 65,537, with repeated starts, neighbouring starts and blocks whose
// first record does not start at 0.
SyntheticIPv4Table syntheticIPv4Table(std::uint64_t seed) {
    // Octets 1 to 70 hold as many records as their octet number, and octets 80 to 85 hold the
    // larger blocks. Octet 10 falls among them, which also tests the private gate.
    std::vector<std::pair<std::uint32_t, std::size_t>> sizes;  // octet, records
    for (std::uint32_t n = 1; n <= 70; ++n) sizes.emplace_back(n, n);
    std::uint32_t octet = 80;
    for (std::size_t n : {127u, 128u, 129u, 1000u, 4097u, 65'537u}) sizes.emplace_back(octet++, n);

    std::mt19937_64 random(seed);
    SyntheticIPv4Table table;
    SypexBuilder builder;
    int next = 0;
    for (const auto& [blockOctet, count] : sizes) {
        std::vector<std::uint32_t> starts;
        // About half the blocks get a record starting at the block's first address.
        if (random() % 2 == 0) starts.push_back(0);
        while (starts.size() < count) {
            // Masked to 24 bits so that the start stays inside its block's octet.
            const std::uint32_t fresh = static_cast<std::uint32_t>(random()) & 0xFFFFFF;
            if (starts.empty()) {
                starts.push_back(fresh);
                continue;
            }
            // One draw in five repeats the last start, one adds 1 to it (capped at the block's
            // last address), and the other three take a fresh random start.
            switch (random() % 5) {
                case 0: starts.push_back(starts.back()); break;                             // same start
                case 1: starts.push_back(std::min(starts.back() + 1, 0xFFFFFFu)); break;  // neighbour
                default: starts.push_back(fresh); break;
            }
        }
        // Sorting keeps repeated starts next to each other; the upper bound must then pick the
        // last of the equal starts.
        std::sort(starts.begin(), starts.end());
        auto& block = table.blocks[blockOctet];
        for (const std::uint32_t start : starts) {
            // Modulo 250 plus 1 keeps IDs in 1..250, so they fit in the one-byte ID that range()
            // takes.
            const int id = 1 + next++ % kSyntheticIDs;
            builder.range(blockOctet << 24 | start, static_cast<std::uint8_t>(id));
            block.emplace_back(start, syntheticIPv4Code(id));
        }
    }
    // Every ID in use gets a list entry whose code is the same one stored in blocks, so a found
    // location can be matched to the expected code.
    std::vector<CountryEntry> entries;
    for (int id = 1; id <= kSyntheticIDs; ++id)
        entries.push_back({std::to_string(id), {syntheticIPv4Code(id), "Record " + std::to_string(id), 0, 0}});
    table.bytes = builder.build();
    table.countries = countryListJSON(entries);
    return table;
}

// Gives the code the index should answer for `address`, or "" where it should find nothing.
std::string textbookIPv4Code(const SyntheticIPv4Table& table, std::uint32_t address) {
    // Private addresses never reach a record, so the reference returns nothing for them as well.
    if (!AtlasCountryIndex::isPublic(address)) return "";
    const auto block = table.blocks.find(address >> 24);
    if (block == table.blocks.end()) return "";
    const std::uint32_t key = address & 0xFFFFFF;
    std::size_t lo = 0, hi = block->second.size();
    // Finds the first record whose start is above the key; the record before it is the last one at
    // or below the key. In block [0, 5, 5, 9] with key 5, lo ends at 3 and the second 5 wins.
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (block->second[mid].first <= key)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo of 0 means the key lies below the block's first start, and no earlier block is consulted.
    return lo == 0 ? "" : block->second[lo - 1].second;
}

// The fixed seed gives the same table on every run.
TEST_F(CountryIndexTest, IPv4SearchFindsTheTextbookUpperBound) {
    const auto table = syntheticIPv4Table(0x5E4C);
    auto index = load(table.bytes, table.countries);
    ASSERT_TRUE(index);
    // Probes the first and last address of each block and each record's start together with its
    // two neighbours.
    std::vector<std::uint32_t> keys;
    for (const auto& [octet, records] : table.blocks) {
        keys.push_back(octet << 24);
        keys.push_back(octet << 24 | 0xFFFFFF);
        for (const auto& record : records) {
            const std::uint32_t start = octet << 24 | record.first;
            // For a start of 0, start - 1 is the last address of the previous octet, which checks
            // that a lookup never falls back across blocks.
            keys.insert(keys.end(), {start - 1, start, start + 1});
        }
    }
    for (const std::uint32_t key : keys) {
        const Location* found = index->findIPv4(key);
        // ASSERT stops at the first mismatch instead of reporting thousands of failures.
        ASSERT_EQ(found ? found->countryCode : "", textbookIPv4Code(table, key)) << Address::ipv4(key).numeric();
    }
}

// ---- Public-address test -------------------------------------------------

TEST(IsPublicTest, Bounds) {
    // Each excluded range is probed at its first and last address and at the addresses just
    // outside it.
    struct Case {
        std::uint32_t address;
        bool isPublic;
    };
    const Case cases[] = {
        {ipv4(0, 0, 0, 0), false},         {ipv4(0, 255, 255, 255), false}, {ipv4(1, 0, 0, 0), true},
        {ipv4(9, 255, 255, 255), true},    {ipv4(10, 0, 0, 0), false},      {ipv4(10, 255, 255, 255), false},
        {ipv4(11, 0, 0, 0), true},         {ipv4(100, 63, 255, 255), true}, {ipv4(100, 64, 0, 0), false},
        {ipv4(100, 127, 255, 255), false}, {ipv4(100, 128, 0, 0), true},    {ipv4(126, 255, 255, 255), true},
        {ipv4(127, 0, 0, 0), false},       {ipv4(127, 255, 255, 255), false}, {ipv4(128, 0, 0, 0), true},
        {ipv4(169, 253, 255, 255), true},  {ipv4(169, 254, 0, 0), false},   {ipv4(169, 254, 255, 255), false},
        {ipv4(169, 255, 0, 0), true},      {ipv4(172, 15, 255, 255), true}, {ipv4(172, 16, 0, 0), false},
        {ipv4(172, 31, 255, 255), false},  {ipv4(172, 32, 0, 0), true},     {ipv4(192, 167, 255, 255), true},
        {ipv4(192, 168, 0, 0), false},     {ipv4(192, 168, 255, 255), false}, {ipv4(192, 169, 0, 0), true},
        {ipv4(198, 17, 255, 255), true},   {ipv4(198, 18, 0, 0), false},    {ipv4(198, 19, 0, 0), false},
        {ipv4(198, 19, 255, 255), false},  {ipv4(198, 20, 0, 0), true},     {ipv4(223, 255, 255, 255), true},
        {ipv4(224, 0, 0, 0), false},       {ipv4(255, 255, 255, 255), false},
        // Other special-purpose blocks count as public.
        {ipv4(192, 0, 2, 1), true},        {ipv4(203, 0, 113, 1), true},    {ipv4(192, 0, 0, 1), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AtlasCountryIndex::isPublic(c.address), c.isPublic) << Address::ipv4(c.address).numeric();
}

// ---- IPv6 table ----------------------------------------------------------

Bytes ipv6Table() {
    // Each range gives the high and low 64 bits of a start and a country code; the index resolves
    // codes through the country list.
    return IPv6TableBuilder()
        .range(0x2000000000000000ULL, 0, "RD")
        .range(0x2001000000000000ULL, 0, "GR")
        .range(0x2001000000000000ULL, 0x10, "BL")  // same high half: the low half decides
        .range(0x2400000000000000ULL, 0, "rd")    // lower case never matches "RD"
        .range(0x2600000000000000ULL, 0, "ZZ")    // no such country
        .range(0x3000000000000000ULL, 0, "GR")
        .build();
}

// Fails the test if the text is not an IPv6 address, but still returns nullopt so the calling case
// can go on.
std::optional<Location> lookup6(const AtlasCountryIndex& index, std::string_view text) {
    auto address = Address::fromNumeric(text);
    EXPECT_TRUE(address && address->isIPv6()) << text;
    return address ? index.location(*address) : std::nullopt;
}

// Covers the gates that hold in the IPv6 table: addresses below 2000:: or at or above 4000::, and
// 2001:db8::/32, find nothing.
TEST_F(CountryIndexTest, IPv6LookupsAndGates) {
    auto index = load(standardTable().build(), threeCountries(), ipv6Table());
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->hasIPv6Table());
    struct Case {
        const char* text;
        const Location* expected;
    };
    // For example "2001::f" has the same high half as Blue's start but a low half of 0xf, below
    // 0x10, so it stays Green.
    const Case cases[] = {
        {"2000::", &kRed},
        {"2000:ffff::1", &kRed},
        {"2001::", &kGreen},
        {"2001::f", &kGreen},
        {"2001::10", &kBlue},
        {"2001:db7:ffff::", &kBlue},
        {"2001:db8::1", nullptr},  // documentation prefix
        {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", nullptr},
        {"2001:db9::", &kBlue},
        {"2400::1", nullptr},      // lower-case code
        {"2600::1", nullptr},      // unknown code
        {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", &kGreen},  // above the last start
        {"::1", nullptr},
        {"fe80::1", nullptr},
        {"fc00::1", nullptr},
        {"ff02::1", nullptr},
        {"4000::", nullptr},
        {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lookup6(*index, c.text), c.expected ? std::optional(*c.expected) : std::nullopt) << c.text;
}

// The only record starts at low half 5, so "2a00::4" lies below it, while every address from there
// up to the top of 3fff:: falls inside the record.
TEST_F(CountryIndexTest, IPv6AddressBelowTheFirstStartFindsNothing) {
    auto index = load(standardTable().build(), threeCountries(),
                      IPv6TableBuilder().range(0x2a00000000000000ULL, 5, "RD").build());
    ASSERT_TRUE(index);
    EXPECT_FALSE(lookup6(*index, "2a00::4"));
    EXPECT_EQ(lookup6(*index, "2a00::5"), kRed);
    EXPECT_EQ(lookup6(*index, "3fff::"), kRed);  // a one-record table reaches to the top
    // The record covers 2001:db8:: by position, but the documentation gate still refuses it.
    EXPECT_FALSE(lookup6(*index, "2001:db8::5"));
}

// A bad or missing IPv6 table only turns IPv6 lookups off; the IPv4 lookup must still work.
TEST_F(CountryIndexTest, IPv6TableFileChecks) {
    const Bytes oneRecord = IPv6TableBuilder().range(0x2000000000000000ULL, 0, "RD").build();
    // Pins the size of a valid one-record file so that the truncated and extended variants below
    // are one byte short or long.
    ASSERT_EQ(oneRecord.size(), 22u);
    Bytes magicOnly(oneRecord.begin(), oneRecord.begin() + 4);
    Bytes twentyThree = oneRecord;
    // Unlike the IPv4 table, one trailing byte makes the IPv6 table unusable.
    twentyThree.push_back(0);
    Bytes badMagic = oneRecord;
    badMagic[3] = 0x02;
    Bytes threeBytes(oneRecord.begin(), oneRecord.begin() + 3);

    struct Case {
        const char* name;
        std::optional<Bytes> table;
        bool usable;
    };
    const Case cases[] = {
        {"22 bytes", oneRecord, true},    {"4 bytes", magicOnly, false}, {"23 bytes", twentyThree, false},
        {"bad magic", badMagic, false},   {"3 bytes", threeBytes, false}, {"missing", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto index = load(standardTable().build(), threeCountries(), c.table);
        ASSERT_TRUE(index) << c.name << ": the IPv6 table never decides whether there is an index";
        EXPECT_EQ(index->hasIPv6Table(), c.usable) << c.name;
        EXPECT_EQ(lookup6(*index, "2abc::1"), c.usable ? std::optional(kRed) : std::nullopt) << c.name;
        EXPECT_EQ(index->lookupIPv4(ipv4(5, 0, 0, 1)), kRed) << c.name;
    }
}

// The search over the IPv6 table, whatever its inner workings, must find
// the record the textbook upper-bound search finds: the last one whose
// start is at or below the key. Every record gets its own code, so a lookup
// that lands on a neighbour names the wrong country.
using U128 = unsigned __int128;

// records is kept sorted by start and mirrors the built bytes so the reference search can run on
// it.
struct SyntheticIPv6Table {
    std::vector<std::pair<U128, std::string>> records;  // sorted by start
    Bytes bytes;
    std::string countries;
};

// `count` sorted starts in 2000::/3: random ones, repeats of the previous
// start, and neighbours that share the previous high half or differ from
// it by one in the low half; each record named by its own two-byte code.
SyntheticIPv6Table syntheticIPv6Table(std::size_t count, std::uint64_t seed) {
    // Duplicate starts, neighbours and runs within one high half are the cases where an
    // upper-bound search can stop one record too early or too late.
    std::mt19937_64 random(seed);
    std::vector<U128> starts;
    while (starts.size() < count) {
        // The OR sets the high half's top three bits to 001 and the shift by 3 keeps random bits
        // from changing them, so each fresh start lies in 2000::/3.
        const U128 fresh = (U128{0x2000000000000000ULL | (random() >> 3)} << 64) | random();
        if (starts.empty()) {
            starts.push_back(fresh);
            continue;
        }
        const U128 previous = starts.back();
        switch (random() % 6) {
            case 0: starts.push_back(previous); break;                                    // same start
            case 1: starts.push_back(previous + 1); break;                                // low half + 1
            // Sets every bit of the low half and then subtracts 0 to 3, giving a start near the
            // top of the same high half.
            case 2: starts.push_back((previous | ~U128{0} >> 64) - random() % 4); break;  // same high half
            default: starts.push_back(fresh); break;
        }
    }
    std::sort(starts.begin(), starts.end());
    SyntheticIPv6Table table;
    IPv6TableBuilder builder;
    std::vector<CountryEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        // Printable ASCII pairs: 94 * 94 distinct codes.
        const std::string code{static_cast<char>(0x21 + i / 94), static_cast<char>(0x21 + i % 94)};
        // Codes start at 0x21 and are unique for each record; the largest count, 4097, still gives
        // a first byte of 0x4C. The ID string is i + 1 so that no member is named "0".
        builder.range(static_cast<std::uint64_t>(starts[i] >> 64), static_cast<std::uint64_t>(starts[i]), code);
        entries.push_back({std::to_string(i + 1), {code, "Record " + std::to_string(i), 0, 0}});
        table.records.emplace_back(starts[i], code);
    }
    table.bytes = builder.build();
    table.countries = countryListJSON(entries);
    return table;
}

// Code of the record the textbook search finds for `key`, or "" for none.
std::string textbookIPv6Code(const SyntheticIPv6Table& table, U128 key) {
    // Shifting by 125 leaves the top three bits, which must be 001, and shifting by 96 leaves the
    // first 32 bits, which mark 2001:db8::/32.
    if ((key >> 125) != 1 || (key >> 96) == 0x20010db8) return "";
    std::size_t lo = 0, hi = table.records.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (table.records[mid].first <= key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo == 0 ? "" : table.records[lo - 1].second;
}

// Record counts 1 to 70 and the larger sizes are each built with their own seed.
TEST_F(CountryIndexTest, IPv6SearchFindsTheTextbookUpperBound) {
    std::vector<std::size_t> sizes;
    for (std::size_t n = 1; n <= 70; ++n) sizes.push_back(n);  // every window shape of the first levels
    for (std::size_t n : {127, 128, 129, 1000, 4097}) sizes.push_back(n);
    for (std::size_t n : sizes) {
        const auto table = syntheticIPv6Table(n, 0xA71A5 + n);
        auto index = load(standardTable().build(), table.countries, table.bytes);
        ASSERT_TRUE(index && index->hasIPv6Table()) << n;

        // 2000::, the address just below it, the top of 3fff::, 4000:: and 2001:db8:: probe each
        // edge of the gates.
        std::vector<U128> keys = {U128{0x2000000000000000ULL} << 64, (U128{0x2000000000000000ULL} << 64) - 1,
                                  ~U128{0} >> 2, (~U128{0} >> 2) + 1, U128{0x20010db800000000ULL} << 64};
        for (const auto& record : table.records) {
            keys.push_back(record.first - 1);
            keys.push_back(record.first);
            keys.push_back(record.first + 1);
        }
        for (const U128 key : keys) {
            // lookupIPv6 takes the high and low 64-bit halves separately.
            const auto found = index->lookupIPv6(static_cast<std::uint64_t>(key >> 64), static_cast<std::uint64_t>(key));
            const std::string expected = textbookIPv6Code(table, key);
            ASSERT_EQ(found ? found->countryCode : "", expected)
                << n << " records, key " << Address::ipv6(key >> 64, static_cast<std::uint64_t>(key)).numeric();
        }
    }
}

// Several members with the same code compete for the code table; the test expects the highest
// numeric ID to win whatever order the list has.
TEST_F(CountryIndexTest, SharedCodeGoesToTheHighestID) {
    // "12" sorts before "7" as text; the numeric ID decides, in any order.
    const Location seven{"SC", "Seven", 7, 7};
    // In the third list "twelve" is not an ID, so only "12" is an ID and it still wins.
    const Location twelve{"SC", "Twelve", 12, 12};
    const Bytes table = IPv6TableBuilder().range(0x2000000000000000ULL, 0, "SC").build();
    for (const auto& list : {countryListJSON({{"7", seven}, {"12", twelve}}),
                             countryListJSON({{"12", twelve}, {"7", seven}}),
                             countryListJSON({{"twelve", seven}, {"12", twelve}})}) {
        auto index = load(standardTable().build(), list, table);
        ASSERT_TRUE(index);
        EXPECT_EQ(lookup6(*index, "2abc::1"), twelve) << list;
    }
}

// Only codes exactly two bytes long enter the code table, so "ABC" and "A" never match an IPv6
// record, while a two-byte UTF-8 code does.
TEST_F(CountryIndexTest, OnlyTwoByteCodesEnterTheCodeTable) {
    const std::string list = countryListJSON({{"1", {"ABC", "Three", 0, 0}},
                                              {"2", {"A", "One", 0, 0}},
                                              {"3", {"\xC3\xA9", "Two bytes of UTF-8", 0, 0}},
                                              {"x", {"XY", "Not an ID", 0, 0}}});
    const Bytes table = IPv6TableBuilder()
                            .range(0x2000000000000000ULL, 0, "AB")
                            .range(0x2100000000000000ULL, 0, "A")
                            .range(0x2200000000000000ULL, 0, "\xC3\xA9")
                            .range(0x2300000000000000ULL, 0, "XY")
                            .build();
    // The IPv4 record uses ID 1, which resolves by ID even though its three-byte code is kept out
    // of the code table.
    auto index = load(SypexBuilder().range(ipv4(5, 0, 0, 0), 1).build(), list, table);
    ASSERT_TRUE(index);
    EXPECT_FALSE(lookup6(*index, "2000::1"));
    EXPECT_FALSE(lookup6(*index, "2100::1"));
    EXPECT_EQ(lookup6(*index, "2200::1")->country, "Two bytes of UTF-8");
    EXPECT_EQ(lookup6(*index, "2300::1")->country, "Not an ID");  // non-ID members still enter the code table
    EXPECT_EQ(index->lookupIPv4(ipv4(5, 0, 0, 1))->country, "Three");  // found by ID all the same
}

// readInt reads `width` bytes big-endian from `offset`, and returns 0 when the read would run past
// the buffer or the offset is so large that adding the width wraps around.
TEST(ReadIntTest, ReadsBigEndianInsideTheBufferOnly) {
    const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    EXPECT_EQ(AtlasCountryIndex::readInt(bytes, 0, 2), 0x0102u);
    EXPECT_EQ(AtlasCountryIndex::readInt(bytes, 1, 4), 0x02030405u);
    // Offset 2 with width 4 would need bytes 2 to 5 of a five-byte buffer, one byte too many, so
    // the result is 0.
    EXPECT_EQ(AtlasCountryIndex::readInt(bytes, 2, 4), 0u);
    EXPECT_EQ(AtlasCountryIndex::readInt(bytes, ~std::uint64_t{0}, 2), 0u);
}

}  // namespace
}  // namespace halvo
