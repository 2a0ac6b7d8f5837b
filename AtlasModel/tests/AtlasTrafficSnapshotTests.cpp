/*
 * Tests that a traffic snapshot turns into compact JSON and back without loss, and that reading
 * refuses malformed input. One fully populated snapshot is the base: it is written out, then
 * parsed again into `validDocument()` as a tree. Each test then changes a single piece and checks
 * the result through `fromJSON` or `fromJSONText`. A parameterised table lists the changes that
 * must fail the whole document, not just drop one entry. Other tests cover what must still read:
 * null optionals, unknown keys and integers at the edges of the 64-bit range.
 */
#include "AtlasModel/AtlasTrafficSnapshot.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

using Location = AtlasCountryIndex::Location;
using Snapshot = AtlasTrafficSnapshot;

const Location kGermany{"DE", "Germany", 52.52, 13.405};
const Location kJapan{"JP", "Japan", 35.6895, 139.6917};

// No name in this data has a space, so any space or newline in the written text can only come from
// formatting.
Snapshot fullSnapshot() {
    Snapshot s;
    s.traffic = {{kGermany, 9000, 12}, {kJapan, 100, 1}};
    s.probe = Snapshot::Probe{"203.0.113.7", "10.8.0.2", kJapan};
    s.unlocatedPackets = 3;
    s.activity = {16, 4, true, 2};
    s.destinations = std::vector<Snapshot::Destination>{{"192.0.2.1", kGermany, 9000, 12},
                                                         {"2001:4860::1", kJapan, 100, 1}};
    return s;
}

// `ordered_json` keeps keys in the order of the text, where plain `json` would sort them, so the
// comparison below also checks the order the writer uses.
std::vector<std::string> keysOf(const std::string& text) {
    std::vector<std::string> keys;
    const auto document = nlohmann::ordered_json::parse(text);
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    return keys;
}

TEST(SnapshotJSONTest, FullSnapshotRoundTrips) {
    const Snapshot original = fullSnapshot();
    const std::string text = original.toJSONText();
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << "compact: " << text;
    auto decoded = Snapshot::fromJSONText(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, original);
}

TEST(SnapshotJSONTest, AbsentProbeAndDestinationsAreLeftOut) {
    Snapshot s;
    s.activity = {0, 0, false, 0};
    const std::string text = s.toJSONText();
    // The vector comparison is order-sensitive: the writer must emit these three keys in this
    // order and must write no key at all for an absent optional.
    EXPECT_EQ(keysOf(text), (std::vector<std::string>{"traffic", "unlocatedPackets", "activity"}));
    auto decoded = Snapshot::fromJSONText(text);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->probe);
    EXPECT_FALSE(decoded->destinations);
}

// An engaged but empty optional must survive as `[]` rather than collapse into the absent case.
TEST(SnapshotJSONTest, EmptyDestinationListIsNotAbsent) {
    Snapshot s;
    s.destinations = std::vector<Snapshot::Destination>{};
    const std::string text = s.toJSONText();
    EXPECT_NE(text.find(R"("destinations":[])"), std::string::npos) << text;
    auto decoded = Snapshot::fromJSONText(text);
    ASSERT_TRUE(decoded && decoded->destinations);
    EXPECT_TRUE(decoded->destinations->empty());
}

TEST(SnapshotJSONTest, IntegersAreWrittenAsIntegers) {
    Snapshot s = fullSnapshot();
    s.traffic[0].bytes = std::numeric_limits<std::int64_t>::max();
    s.unlocatedPackets = -1;
    const std::string text = s.toJSONText();
    EXPECT_NE(text.find(R"("bytes":9223372036854775807)"), std::string::npos) << text;
    // The trailing comma pins the value to exactly -1 followed by another key, so text such as -10
    // cannot match.
    EXPECT_NE(text.find(R"("unlocatedPackets":-1,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("addressLimitReached":true)"), std::string::npos) << text;
    EXPECT_EQ(Snapshot::fromJSONText(text), s);
}

// A valid document in which tests replace one piece.
nlohmann::json validDocument() { return nlohmann::json::parse(fullSnapshot().toJSONText()); }

// Null counts as absent for both optionals, and unknown keys are skipped at the top level, inside
// `activity` and inside a nested location.
TEST(SnapshotJSONTest, NullOptionalsAndExtraKeysRead) {
    auto doc = validDocument();
    doc["probe"] = nullptr;
    doc["destinations"] = nullptr;
    doc["extra"] = {{"anything", 1}};
    doc["activity"]["future"] = "ignored";
    doc["traffic"][0]["location"]["flag"] = "x";
    auto decoded = Snapshot::fromJSON(doc);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->probe);
    EXPECT_FALSE(decoded->destinations);
    EXPECT_EQ(decoded->traffic, fullSnapshot().traffic);
}

// `PrintTo` makes the test framework print the case name in failure messages instead of the
// struct's raw bytes.
struct StrictCase {
    const char* name;
    void (*change)(nlohmann::json&);
    friend void PrintTo(const StrictCase& c, std::ostream* out) { *out << c.name; }
};

// The extension's reply is outside text: read with a depth limit and without
// letting a parser exception out.
TEST(SnapshotTextReading, RefusesTextsNestedTooDeeplyOrWithNumbersNoDoubleHolds) {
    // The unmodified text must read first, so a failure below can only come from the injected
    // `extra` value.
    const std::string valid = validDocument().dump();
    ASSERT_TRUE(Snapshot::fromJSONText(valid));
    // Dropping the opening brace lets each probe put `extra` first and then continue with the
    // valid document's own keys.
    const std::string rest = valid.substr(1);  // after the opening brace
    // Nesting 100000 levels deep must be refused instead of recursing that far.
    EXPECT_FALSE(Snapshot::fromJSONText("{\"extra\":" + std::string(100000, '[') + std::string(100000, ']') + "," + rest));
    // 1e400 is beyond the range of a double, so the text must be refused instead of the number
    // being clamped.
    EXPECT_FALSE(Snapshot::fromJSONText("{\"extra\":1e400," + rest));
}

class SnapshotStrictReading : public ::testing::TestWithParam<StrictCase> {};

TEST_P(SnapshotStrictReading, FailsTheWholeDocument) {
    auto doc = validDocument();
    GetParam().change(doc);
    EXPECT_FALSE(Snapshot::fromJSON(doc)) << doc.dump();
    // The text path must agree with the tree path on every case in the table.
    EXPECT_FALSE(Snapshot::fromJSONText(doc.dump()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotStrictReading,
    ::testing::Values(
        StrictCase{"no unlocatedPackets", [](nlohmann::json& d) { d.erase("unlocatedPackets"); }},
        StrictCase{"null unlocatedPackets", [](nlohmann::json& d) { d["unlocatedPackets"] = nullptr; }},
        StrictCase{"no traffic", [](nlohmann::json& d) { d.erase("traffic"); }},
        StrictCase{"traffic not a list", [](nlohmann::json& d) { d["traffic"] = nlohmann::json::object(); }},
        StrictCase{"no activity", [](nlohmann::json& d) { d.erase("activity"); }},
        StrictCase{"no addressLimitReached", [](nlohmann::json& d) { d["activity"].erase("addressLimitReached"); }},
        StrictCase{"addressLimitReached 1", [](nlohmann::json& d) { d["activity"]["addressLimitReached"] = 1; }},
        StrictCase{"addressLimitReached text", [](nlohmann::json& d) { d["activity"]["addressLimitReached"] = "true"; }},
        StrictCase{"destination without country",
                   [](nlohmann::json& d) { d["destinations"][1]["location"].erase("country"); }},
        StrictCase{"destination bytes 1.5", [](nlohmann::json& d) { d["destinations"][0]["bytes"] = 1.5; }},
        StrictCase{"destination bytes 2.0", [](nlohmann::json& d) { d["destinations"][0]["bytes"] = 2.0; }},
        StrictCase{"destination bytes text", [](nlohmann::json& d) { d["destinations"][0]["bytes"] = "12"; }},
        StrictCase{"packets above int64", [](nlohmann::json& d) {
                       // 2^63 fits an unsigned 64-bit value but not a signed one, so it must be
                       // refused instead of wrapping.
                       d["traffic"][0]["packets"] = std::uint64_t{9223372036854775808ULL};
                   }},
        StrictCase{"country packets missing", [](nlohmann::json& d) { d["traffic"][1].erase("packets"); }},
        StrictCase{"address a number", [](nlohmann::json& d) { d["destinations"][0]["address"] = 1; }},
        StrictCase{"destinations an object", [](nlohmann::json& d) { d["destinations"] = nlohmann::json::object(); }},
        StrictCase{"destination null", [](nlohmann::json& d) { d["destinations"][0] = nullptr; }},
        StrictCase{"probe without source", [](nlohmann::json& d) { d["probe"].erase("source"); }},
        StrictCase{"probe not an object", [](nlohmann::json& d) { d["probe"] = "203.0.113.7"; }},
        StrictCase{"latitude text", [](nlohmann::json& d) { d["probe"]["location"]["latitude"] = "35"; }},
        StrictCase{"countries fraction", [](nlohmann::json& d) { d["activity"]["countries"] = 0.5; }},
        StrictCase{"not an object", [](nlohmann::json& d) { d = nlohmann::json::array({d}); }}),
    [](const auto& info) {
        // Test names may only hold letters, digits and underscores, so for example "destination
        // bytes 1.5" becomes "destination_bytes_1_5".
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// Empty text, an unclosed object, and `null` (valid JSON but not an object) must all fail without
// throwing.
TEST(SnapshotJSONTest, TextThatIsNotJSONFails) {
    EXPECT_FALSE(Snapshot::fromJSONText(""));
    EXPECT_FALSE(Snapshot::fromJSONText("{\"traffic\":[]"));
    EXPECT_FALSE(Snapshot::fromJSONText("null"));
}

TEST(SnapshotJSONTest, LargeIntegersWithinRangeRead) {
    auto doc = validDocument();
    doc["unlocatedPackets"] = std::numeric_limits<std::int64_t>::min();
    // Built from an unsigned value, so the reader must accept an unsigned JSON number as long as
    // it is at most the int64 maximum.
    doc["activity"]["packets"] = std::uint64_t{9223372036854775807ULL};
    auto decoded = Snapshot::fromJSON(doc);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->unlocatedPackets, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(decoded->activity.packets, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace halvo
