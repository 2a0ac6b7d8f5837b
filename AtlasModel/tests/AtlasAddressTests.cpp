/*
 * Tests for Address parsing, printing, equality and hashing, and for Location's JSON form. A
 * parameterized table feeds text to fromNumeric and checks both the parsed value and its numeric()
 * form, covering the IPv4-mapped fold, IPv6 compression and inputs the converters refuse. The
 * remaining tests pin that kind takes part in equality, that Location decoding refuses faulty
 * keys, and that encoding keeps key order.
 */
#include "AtlasModel/AtlasCountryIndex.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace halvo {
namespace {

using Address = AtlasCountryIndex::Address;
using Location = AtlasCountryIndex::Location;

// printed is checked only when expected holds a value, so refused cases leave it empty.
struct ParseCase {
    std::string_view text;
    std::optional<Address> expected;
    std::string_view printed;  // numeric() of the parsed value
    friend void PrintTo(const ParseCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }
};

class AddressParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AddressParsing, ParsesAndPrints) {
    const auto& c = GetParam();
    auto parsed = Address::fromNumeric(c.text);
    ASSERT_EQ(parsed, c.expected) << "text: " << c.text;
    if (parsed) {
        EXPECT_EQ(parsed->numeric(), c.printed);
    }
}

// The NUL cases build string_views with an explicit length, so the bytes after the NUL remain part
// of the text; fromNumeric must refuse them rather than parse the prefix.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressParsing,
    ::testing::Values(
        ParseCase{"1.2.3.4", Address::ipv4(0x01020304), "1.2.3.4"},
        ParseCase{"0.0.0.0", Address::ipv4(0), "0.0.0.0"},
        ParseCase{"255.255.255.255", Address::ipv4(0xFFFFFFFF), "255.255.255.255"},
        ParseCase{"::ffff:1.2.3.4", Address::ipv4(0x01020304), "1.2.3.4"},  // mapped form folds to IPv4
        ParseCase{"::1", Address::ipv6(0, 1), "::1"},                        // loopback stays IPv6
        ParseCase{"2001:db8::ff00:42:8329", Address::ipv6(0x20010db800000000ULL, 0x0000ff0000428329ULL),
                  "2001:db8::ff00:42:8329"},
        ParseCase{"2606:4700:4700:0000:0000:0000:0000:1111", Address::ipv6(0x2606470047000000ULL, 0x1111),
                  "2606:4700:4700::1111"},
        ParseCase{"::", Address::ipv6(0, 0), "::"},
        // Refused by the system's converters.
        ParseCase{"", std::nullopt, ""},
        ParseCase{"example.com", std::nullopt, ""},
        ParseCase{" 1.2.3.4", std::nullopt, ""},
        ParseCase{"1.2.3.4 ", std::nullopt, ""},
        ParseCase{"fe80::1%en0", std::nullopt, ""},
        ParseCase{"1.2.3", std::nullopt, ""},
        ParseCase{"256.1.1.1", std::nullopt, ""},
        ParseCase{"01.2.3.4", std::nullopt, ""},
        // A NUL byte would cut the text short for the converters.
        ParseCase{std::string_view("1.2.3.4\0junk", 12), std::nullopt, ""},
        ParseCase{std::string_view("::1\0", 4), std::nullopt, ""}));

TEST(AddressTest, MappedAndDottedFormsAreEqualAndHashAlike) {
    auto mapped = Address::fromNumeric("::ffff:1.2.3.4");
    auto dotted = Address::fromNumeric("1.2.3.4");
    ASSERT_TRUE(mapped && dotted);
    EXPECT_EQ(*mapped, *dotted);
    EXPECT_EQ(std::hash<Address>()(*mapped), std::hash<Address>()(*dotted));
}

// The fold happens only in fromNumeric; ipv6() keeps the kind it is given, so this value differs
// from ipv4(0x01020304) even though the low 32 bits match.
TEST(AddressTest, DirectlyBuiltMappedIPv6StaysIPv6) {
    const auto built = Address::ipv6(0, 0x0000FFFF01020304ULL);
    EXPECT_TRUE(built.isIPv6());
    EXPECT_NE(built, Address::ipv4(0x01020304));
    EXPECT_EQ(built.numeric(), "::ffff:1.2.3.4");  // the system's own printing of it
}

TEST(AddressTest, KindAndPayloadDecideEquality) {
    EXPECT_NE(Address::ipv4(1), Address::ipv6(0, 1));
    EXPECT_NE(Address::ipv6(1, 2), Address::ipv6(2, 1));
    EXPECT_EQ(Address::ipv6(1, 2), Address::ipv6(1, 2));
    EXPECT_EQ(Address::ipv4(7).ipv4Value(), 7u);
    EXPECT_EQ(Address::ipv4(7).high(), 0u);
    EXPECT_EQ(Address::ipv6(5, 6).ipv4Value(), 0u);

    // ipv4(1) and ipv6(0,1) hold the same payload halves but differ in kind, and ipv6(1,0) differs
    // in payload, so only the repeated ipv4(1) collapses, giving 3.
    std::unordered_set<Address> set{Address::ipv4(1), Address::ipv6(0, 1), Address::ipv6(1, 0), Address::ipv4(1)};
    EXPECT_EQ(set.size(), 3u);
}

TEST(LocationTest, ReadsRequiredKeysAndIgnoresOthers) {
    auto location = Location::fromJSON(nlohmann::json::parse(
        R"({"extra":[1],"countryCode":"DE","country":"Germany","latitude":52,"longitude":13.405})"));
    ASSERT_TRUE(location);
    EXPECT_EQ(*location, (Location{"DE", "Germany", 52.0, 13.405}));
}

// Covers a string and a boolean where a number is expected, a missing key, a null value, a number
// where a string is expected, and an array instead of an object.
TEST(LocationTest, RefusesMissingNullOrMistypedKeys) {
    const char* documents[] = {
        R"({"countryCode":"DE","country":"Germany","latitude":"52","longitude":13})",
        R"({"countryCode":"DE","country":"Germany","latitude":52})",
        R"({"countryCode":"DE","country":null,"latitude":52,"longitude":13})",
        R"({"countryCode":49,"country":"Germany","latitude":52,"longitude":13})",
        R"({"countryCode":"DE","country":"Germany","latitude":true,"longitude":13})",
        R"(["DE","Germany",52,13])",
    };
    for (const char* text : documents) EXPECT_FALSE(Location::fromJSON(nlohmann::json::parse(text))) << text;
}

// ordered_json keeps insertion order, so the dump matches the sequence in which toJSON wrote the
// keys.
TEST(LocationTest, WritesKeysInOrder) {
    EXPECT_EQ((Location{"JP", "Japan", 35.5, -139.25}).toJSON().dump(),
              R"({"countryCode":"JP","country":"Japan","latitude":35.5,"longitude":-139.25})");
}

}  // namespace
}  // namespace halvo
