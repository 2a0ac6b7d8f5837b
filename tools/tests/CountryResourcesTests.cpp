// Checks the country resources the build converted for the bundles.
#include "AtlasModel/AtlasCountryIndex.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "AtlasModel/MappedFile.h"

namespace halvo {
namespace {

using Address = AtlasCountryIndex::Address;

const std::filesystem::path kResources = HALVO_BUNDLE_RESOURCES_DIR;

class CountryResourcesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { index_ = AtlasCountryIndex::loadFromDirectory(kResources); }
    static void TearDownTestSuite() { index_.reset(); }

    static std::optional<std::string> codeOf(std::string_view text) {
        auto address = Address::fromNumeric(text);
        if (!address) return "<unparsable>";
        auto location = index_->location(*address);
        if (!location) return std::nullopt;
        return location->countryCode;
    }

    static inline std::optional<AtlasCountryIndex> index_;
};

TEST_F(CountryResourcesTest, LoadsWithAnIPv6Table) {
    ASSERT_TRUE(index_) << "no usable resources in " << kResources;
    EXPECT_TRUE(index_->hasIPv6Table());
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
    EXPECT_NEAR(google->latitude, 40.7, 1.0);  // New York, the first US zone
}

TEST_F(CountryResourcesTest, PrivateAndSpecialAddressesDoNotLocate) {
    ASSERT_TRUE(index_);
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
    const std::uint64_t indexOffset = 40 + AtlasCountryIndex::readInt(bytes, 38, 2);
    for (std::uint32_t octet = 1; octet < index_->prefixCount(); ++octet) {
        const auto lo = AtlasCountryIndex::readInt(bytes, indexOffset + 4 * (octet - 1), 4);
        const auto hi = AtlasCountryIndex::readInt(bytes, indexOffset + 4 * octet, 4);
        ASSERT_LT(lo, hi) << "octet " << octet;
        ASSERT_LE(hi, index_->entries()) << "octet " << octet;
        EXPECT_EQ(AtlasCountryIndex::readInt(bytes, index_->start() + 4 * lo, 3), 0u) << "octet " << octet;
    }
}

}  // namespace
}  // namespace halvo
