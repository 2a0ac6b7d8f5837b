// Checks the country resources the build converted for the bundles.
#include "AtlasModel/AtlasCountryIndex.h"

#include <GeoIP.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "AtlasModel/MappedFile.h"

namespace halvo {
namespace {

using Address = AtlasCountryIndex::Address;

// Every test reads its files from this build-configured directory, so the tests check the
// resources the build produced and nothing else.
const std::filesystem::path kResources = HALVO_BUNDLE_RESOURCES_DIR;

class CountryResourcesTest : public ::testing::Test {
protected:
    // Loads the index once for the whole suite. If loading fails, index_ stays empty and each test
    // stops at its first ASSERT_TRUE(index_) instead of dereferencing nothing.
    static void SetUpTestSuite() { index_ = AtlasCountryIndex::loadFromDirectory(kResources); }
    static void TearDownTestSuite() { index_.reset(); }

    // Returns "<unparsable>" for text that Address::fromNumeric rejects. A mistyped test address
    // then fails against both a code and std::nullopt, so it is never mistaken for an address that
    // simply has no country.
    static std::optional<std::string> codeOf(std::string_view text) {
        auto address = Address::fromNumeric(text);
        if (!address) return "<unparsable>";
        auto location = index_->location(*address);
        if (!location) return std::nullopt;
        return location->countryCode;
    }

    // Shared by every test in the suite; it is reset only in TearDownTestSuite.
    static inline std::optional<AtlasCountryIndex> index_;
};

TEST_F(CountryResourcesTest, LoadsWithAnIPv6Table) {
    ASSERT_TRUE(index_) << "no usable resources in " << kResources;
    EXPECT_TRUE(index_->hasIPv6Table());
    // The table must hold more than 200 locations.
    EXPECT_GT(index_->locations().size(), 200u);
}

TEST_F(CountryResourcesTest, WellKnownAddressesLocate) {
    ASSERT_TRUE(index_);
    EXPECT_EQ(codeOf("8.8.8.8"), "US");
    EXPECT_EQ(codeOf("1.1.1.1"), "AU");
    EXPECT_EQ(codeOf("2001:4860:4860::8888"), "US");
    auto google = index_->location(*Address::fromNumeric("8.8.8.8"));
    ASSERT_TRUE(google);
    EXPECT_EQ(google->country, "United States");
    // Inside the contiguous states, where the atlas draws the country.
    EXPECT_NEAR(google->latitude, 39, 4);
    EXPECT_NEAR(google->longitude, -98, 8);
}

TEST_F(CountryResourcesTest, PrivateAndSpecialAddressesDoNotLocate) {
    ASSERT_TRUE(index_);
    // Private, loopback, shared (100.64/10), link-local, multicast, "this network", IPv6 loopback,
    // IPv6 link-local and documentation addresses must all come back with no country.
    for (const char* text : {"10.0.0.1", "127.0.0.1", "192.168.1.1", "100.64.0.1", "172.16.0.1", "169.254.1.1",
                             "224.0.0.1", "0.1.2.3", "::1", "fe80::1", "2001:db8::1"})
        EXPECT_EQ(codeOf(text), std::nullopt) << text;
}

TEST_F(CountryResourcesTest, CountryListIsWellFormed) {
    ASSERT_TRUE(index_);
    for (const auto& location : index_->locations()) {
        EXPECT_EQ(location.countryCode.size(), 2u) << location.country;
        EXPECT_FALSE(location.country.empty()) << location.countryCode;
        EXPECT_TRUE(location.latitude >= -90 && location.latitude <= 90) << location.countryCode;
        EXPECT_TRUE(location.longitude >= -180 && location.longitude <= 180) << location.countryCode;
    }
    std::ifstream in(kResources / "AtlasCountries.json");
    auto list = nlohmann::json::parse(in);
    // GeoIP numbers of "--", AP, EU, A1, A2, O1 (twice), BV and HM.
    for (const char* notACountry : {"0", "1", "2", "34", "95", "244", "245", "246", "255"})
        EXPECT_FALSE(list.contains(notACountry)) << notACountry;
}

// Every /8 block from 1 to 223 must start with a record at x.0.0.0: the
// index never falls back to an earlier block.
TEST_F(CountryResourcesTest, EveryIPv4BlockStartsAtZero) {
    ASSERT_TRUE(index_);
    auto file = MappedFile::open(kResources / "AtlasIPv4.dat");
    ASSERT_TRUE(file);
    const auto bytes = file->bytes();
    ASSERT_EQ(index_->prefixCount(), 224u);
    // The prefix index starts at 40 plus the 2-byte value stored at offset 38. It holds one 4-byte
    // record number per boundary, so block 8 is bounded by the values at indexOffset+28 and
    // indexOffset+32.
    const std::uint64_t indexOffset = 40 + AtlasCountryIndex::readInt(bytes, 38, 2);
    for (std::uint32_t octet = 1; octet < index_->prefixCount(); ++octet) {
        const auto lo = AtlasCountryIndex::readInt(bytes, indexOffset + 4 * (octet - 1), 4);
        const auto hi = AtlasCountryIndex::readInt(bytes, indexOffset + 4 * octet, 4);
        // lo < hi means each block owns at least one record. hi must not pass the record count.
        ASSERT_LT(lo, hi) << "octet " << octet;
        ASSERT_LE(hi, index_->entries()) << "octet " << octet;
        // Records are 4 bytes apart from start(). The 3-byte field leading the block's first
        // record must read zero.
        EXPECT_EQ(AtlasCountryIndex::readInt(bytes, index_->start() + 4 * lo, 3), 0u) << "octet " << octet;
    }
}

// The converted tables answer as libGeoIP does on the databases they were
// converted from, over random public IPv4 addresses and random IPv6
// addresses inside the table's located ranges (native and 6to4) and across
// 2000::/3. Where libGeoIP names no country, or one the converter leaves
// out, the index names none.
TEST_F(CountryResourcesTest, AnswersAgreeWithLibGeoIP) {
    ASSERT_TRUE(index_);
    using GeoIPHandle = std::unique_ptr<GeoIP, decltype(&GeoIP_delete)>;
    // Both databases are read from fixed system paths. GEOIP_MEMORY_CACHE loads them fully before
    // the lookups begin.
    GeoIPHandle geoip(GeoIP_open("/usr/share/GeoIP/GeoIP.dat", GEOIP_MEMORY_CACHE), &GeoIP_delete);
    GeoIPHandle geoip6(GeoIP_open("/usr/share/GeoIP/GeoIPv6.dat", GEOIP_MEMORY_CACHE), &GeoIP_delete);
    ASSERT_TRUE(geoip && geoip6) << "libGeoIP cannot open the databases";

    // If libGeoIP returns no code, it counts as "--". A located answer must match libGeoIP's code
    // exactly. No answer is accepted only when libGeoIP names one of the codes listed here, so
    // locating an address that libGeoIP leaves blank counts as a difference.
    auto agrees = [](const AtlasCountryIndex::Location* ours, int theirID) {
        const char* code = GeoIP_code_by_id(theirID);
        const std::string theirs = code ? code : "--";
        if (ours) return ours->countryCode == theirs;
        for (const char* left : {"--", "AP", "EU", "A1", "A2", "O1", "BV", "HM"})
            if (theirs == left) return true;
        return false;
    };
    // The fixed seed makes every run sample the same addresses, so any reported difference can be
    // reproduced.
    std::mt19937_64 random(20240601);
    std::size_t compared = 0, located = 0;
    std::ostringstream differences;
    int shown = 0;
    // shown increases on every difference but only the first ten addresses are written, so after
    // the loops shown holds the total number of differences.
    auto note = [&](bool same, const AtlasCountryIndex::Location* ours, const Address& address) {
        ++compared;
        located += ours != nullptr;
        if (!same && shown++ < 10) differences << " " << address.numeric();
    };

    // i advances only on public draws, giving exactly 200,000 compared IPv4 addresses; non-public
    // draws are simply redrawn.
    for (int i = 0; i < 200'000;) {
        const auto a = static_cast<std::uint32_t>(random());
        if (!AtlasCountryIndex::isPublic(a)) continue;
        ++i;
        const auto* ours = index_->findIPv4(a);
        note(agrees(ours, GeoIP_id_by_ipnum(geoip.get(), a)), ours, Address::ipv4(a));
    }

    std::ifstream in(kResources / "AtlasIPv6.dat", std::ios::binary);
    // The file has a 4-byte header followed by 18-byte records. Each record is a 16-byte
    // big-endian start address, then a byte at offset 16 that is '-' for unlocated ranges.
    const std::vector<std::uint8_t> table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(table.size(), 4u);
    using U128 = unsigned __int128;
    auto startOf = [&](std::size_t i) {
        U128 value = 0;
        for (int b = 0; b < 16; ++b) value = (value << 8) | table[4 + 18 * i + b];
        return value;
    };
    const std::size_t records = (table.size() - 4) / 18;
    std::vector<std::size_t> locatedRanges;
    // The last record is skipped because a range ends where the next record starts, and the last
    // record has no next record.
    for (std::size_t i = 0; i + 1 < records; ++i)
        if (table[4 + 18 * i + 16] != '-') locatedRanges.push_back(i);
    ASSERT_FALSE(locatedRanges.empty());
    auto check6 = [&](U128 address) {
        const auto high = static_cast<std::uint64_t>(address >> 64), low = static_cast<std::uint64_t>(address);
        in6_addr raw{};
        // The most significant byte goes into s6_addr[0], matching the network order libGeoIP
        // expects.
        for (int b = 0; b < 16; ++b) raw.s6_addr[b] = static_cast<std::uint8_t>(address >> (120 - 8 * b));
        const auto* ours = index_->findIPv6(high, low);
        note(agrees(ours, GeoIP_id_by_ipnum_v6(geoip6.get(), raw)), ours, Address::ipv6(high, low));
    };
    for (int i = 0; i < 100'000; ++i) {
        const std::size_t r = locatedRanges[random() % locatedRanges.size()];
        const U128 random128 = (U128{random()} << 64) | random();
        // Picks a point in [start(r), start(r+1)). For example, a range of 2^64 addresses adds
        // random128 mod 2^64 to its start.
        check6(startOf(r) + random128 % (startOf(r + 1) - startOf(r)));
    }
    for (int i = 0; i < 50'000; ++i) {
        // Shifting right by 3 clears the top three bits, and the OR sets them to 001, so every
        // sample falls in 2000::/3.
        const std::uint64_t high = 0x2000000000000000ULL | (random() >> 3);
        check6((U128{high} << 64) | random());
    }

    EXPECT_EQ(shown, 0) << shown << " of " << compared << " answers differ, e.g." << differences.str();
    // More than half of all compared addresses, IPv4 and IPv6 together, must receive a country.
    EXPECT_GT(located, compared / 2) << "most sampled addresses have a country";
}

}  // namespace
}  // namespace halvo
