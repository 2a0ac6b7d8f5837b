/*
 * Tests the compact JSON form of a diagnostic record. appendDiagnosticRecordJson appends one
 * object with timestampMs, process and event, and adds code and metrics only when given;
 * DiagnosticRecord::fromJson parses such a line back with strict types. The cases pin the exact
 * output bytes, including metric order, repeated keys, string escaping and U+FFFD in place of
 * ill-formed UTF-8. They also check that the reader turns malformed, mistyped or hostile lines
 * into invalidLog instead of crashing.
 */
#include "VpnCore/Diagnostics/DiagnosticRecord.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace halvo {
namespace {

// Uses a fixed timestamp of 1700000000123. Metrics go in as a pointer, null when absent, so absent
// and empty metrics can be told apart.
std::string encode(std::string_view process, DiagnosticEvent event, std::optional<std::int64_t> code,
                   std::optional<DiagnosticMetrics> metrics) {
    std::string out;
    appendDiagnosticRecordJson(out, 1700000000123, process, event, code, metrics ? &*metrics : nullptr);
    return out;
}

TEST(DiagnosticRecord, CompactJsonLeavesOutAbsentFields) {
    // The extreme int64 values show that codes and metric values are written in full, without
    // rounding through a double.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const std::string prefix = R"({"timestampMs":1700000000123,"process":"app","event":)";
    struct Case {
        const char* name;
        DiagnosticEvent event;
        std::optional<std::int64_t> code;
        std::optional<DiagnosticMetrics> metrics;
        std::string expectedTail;
    };
    // A repeated key keeps its first position and its last value: a=1, b=2, a=3 gives
    // {"a":3,"b":2}. Empty metrics that are given are written as {}, unlike absent metrics.
    const Case cases[] = {
        {"bare", DiagnosticEvent::appStarted, std::nullopt, std::nullopt, R"("appStarted"})"},
        {"code zero is kept", DiagnosticEvent::connectResult, 0, std::nullopt, R"("connectResult","code":0})"},
        {"extreme codes", DiagnosticEvent::adapterError, kMin, DiagnosticMetrics{{"max", kMax}},
         R"("adapterError","code":-9223372036854775808,"metrics":{"max":9223372036854775807}})"},
        {"metrics keep their order", DiagnosticEvent::adapterTraffic, std::nullopt,
         DiagnosticMetrics{{"zeta", 1}, {"alpha", 2}, {"mid", -3}},
         R"("adapterTraffic","metrics":{"zeta":1,"alpha":2,"mid":-3}})"},
        {"a repeated key is one key", DiagnosticEvent::adapterTraffic, std::nullopt,
         DiagnosticMetrics{{"a", 1}, {"b", 2}, {"a", 3}}, R"("adapterTraffic","metrics":{"a":3,"b":2}})"},
        {"empty metrics given", DiagnosticEvent::adapterTraffic, std::nullopt, DiagnosticMetrics{},
         R"("adapterTraffic","metrics":{}})"},
        {"keys are escaped", DiagnosticEvent::adapterTraffic, std::nullopt,
         DiagnosticMetrics{{"q\"b\\n\n\x01/\xC3\xA9", 1}},
         "\"adapterTraffic\",\"metrics\":{\"q\\\"b\\\\n\\n\\u0001/\xC3\xA9\":1}}"},
        {"ill-formed UTF-8 is replaced", DiagnosticEvent::adapterTraffic, std::nullopt,
         DiagnosticMetrics{{"a\xFF" "b\xC3", 1}, {"\xED\xA0\x80", 2}, {"\xE2\x82" "c", 3}},
         "\"adapterTraffic\",\"metrics\":{\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\":1,"
         "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\":2,\"\xEF\xBF\xBD" "c\":3}}"},
    };
    for (const auto& c : cases) {
        const std::string json = encode("app", c.event, c.code, c.metrics);
        EXPECT_EQ(json, prefix + c.expectedTail) << c.name;
        // Whatever goes in, the output is valid JSON (nlohmann checks UTF-8).
        EXPECT_FALSE(nlohmann::json::parse(json, nullptr, false).is_discarded()) << c.name;
    }
    // The bare record has exactly the three required keys.
    EXPECT_EQ(nlohmann::json::parse(encode("app", DiagnosticEvent::appStarted, std::nullopt, std::nullopt)).size(), 3u);
}

// Plain keys of every length come out whole, and one byte that needs care,
// at every position of a longer key, is still handled.
TEST(DiagnosticRecord, KeysAreEscapedWhereverTheByteSits) {
    // Keys of 0 to 25 letters; length 0 shows that an empty key is written as "" like any other
    // key.
    for (std::size_t length = 0; length <= 25; ++length) {
        std::string key;
        for (std::size_t i = 0; i < length; ++i) key += static_cast<char>('a' + i);
        const std::string json =
            encode("app", DiagnosticEvent::adapterTraffic, std::nullopt, DiagnosticMetrics{{key, 1}, {"z", 2}});
        EXPECT_NE(json.find("{\"" + key + "\":1,\"z\":2}"), std::string::npos) << json;
    }

    struct Special {
        std::string in;
        std::string out;
    };
    const Special specials[] = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\n", "\\n"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x1f", "\\u001f"},
        {"\xC3\xA9", "\xC3\xA9"},  // UTF-8 as it is
        {"\xFF", "\xEF\xBF\xBD"},  // ill-formed: U+FFFD
        {" ", " "},                // the lowest plain byte
        {"\x7f", "\x7f"},          // the highest plain byte
    };
    // Each special byte at every position of keys of several lengths.
    for (const auto& special : specials) {
        for (std::size_t length : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 16u, 20u}) {
            for (std::size_t at = 0; at < length; ++at) {
                // The count of 'v' after the special byte, so every key keeps the given length.
                const std::size_t after = length - 1 - at;
                const std::string key = std::string(at, 'k') + special.in + std::string(after, 'v');
                const std::string expected = std::string(at, 'k') + special.out + std::string(after, 'v');
                const std::string json =
                    encode("app", DiagnosticEvent::adapterTraffic, std::nullopt, DiagnosticMetrics{{key, 1}});
                EXPECT_NE(json.find("{\"" + expected + "\":1}"), std::string::npos)
                    << json << " (byte at " << at << " of " << length << ")";
            }
        }
    }
}

TEST(DiagnosticRecord, ManyMetricsStillDeduplicate) {
    DiagnosticMetrics metrics;
    // Forty entries use the keys k0 to k19 twice. The result keeps 20 keys in first-seen order
    // with their later values, so k0 gets 20 (from i = 20) and k19 gets 39.
    for (int i = 0; i < 40; ++i) metrics.emplace_back("k" + std::to_string(i % 20), i);
    const auto record = DiagnosticRecord::fromJson(encode("app", DiagnosticEvent::adapterTraffic, std::nullopt, metrics));
    ASSERT_TRUE(record);
    ASSERT_EQ(record->metrics->size(), 20u);
    EXPECT_EQ(record->metrics->front(), (std::pair<std::string, std::int64_t>{"k0", 20}));
    EXPECT_EQ(record->metrics->back(), (std::pair<std::string, std::int64_t>{"k19", 39}));
}

TEST(DiagnosticRecord, ReadsBackWhatItWrites) {
    const DiagnosticRecord records[] = {
        {1, "app", DiagnosticEvent::appStarted, std::nullopt, std::nullopt},
        {-5, "packetTunnel", DiagnosticEvent::adapterError, 7, DiagnosticMetrics{{"fatal", 1}, {"b", 2}}},
    };
    // Each record survives toJson then fromJson unchanged, with negative timestamps and the
    // packetTunnel name included.
    for (const auto& record : records) EXPECT_EQ(DiagnosticRecord::fromJson(record.toJson()), record);

    // Other keys are ignored; key order does not matter; null counts as absent.
    auto loose = DiagnosticRecord::fromJson(
        R"({"event":"vpnStatus","extra":[1],"process":"app","timestampMs":9,"code":null,"metrics":null})");
    ASSERT_TRUE(loose);
    EXPECT_EQ(*loose, (DiagnosticRecord{9, "app", DiagnosticEvent::vpnStatus, std::nullopt, std::nullopt}));
}

TEST(DiagnosticRecord, RejectsIncompleteOrMistypedRecords) {
    // Each line breaks one rule: it is not an object, lacks a required key, has an event with the
    // wrong case, uses a fraction or string where an integer is needed, has a code one above the
    // int64 maximum, has non-object metrics, or gives 1.0 as a metric value. All give invalidLog.
    const char* bad[] = {
        "",
        "[]",
        R"({"process":"app","event":"appStarted"})",
        R"({"timestampMs":1,"event":"appStarted"})",
        R"({"timestampMs":1,"process":"app"})",
        R"({"timestampMs":1,"process":"app","event":"AppStarted"})",
        R"({"timestampMs":1.5,"process":"app","event":"appStarted"})",
        R"({"timestampMs":"1","process":"app","event":"appStarted"})",
        R"({"timestampMs":1,"process":2,"event":"appStarted"})",
        R"({"timestampMs":1,"process":"app","event":"appStarted","code":"1"})",
        R"({"timestampMs":1,"process":"app","event":"appStarted","code":9223372036854775808})",
        R"({"timestampMs":1,"process":"app","event":"appStarted","metrics":[1]})",
        R"({"timestampMs":1,"process":"app","event":"appStarted","metrics":{"a":1.0}})",
    };
    for (const char* json : bad) {
        auto record = DiagnosticRecord::fromJson(json);
        ASSERT_FALSE(record) << json;
        EXPECT_EQ(record.error(), DiagnosticError(DiagnosticFormatError::invalidLog)) << json;
    }
}

TEST(DiagnosticRecord, AHostileLineIsAnInvalidRecordNotACrash) {
    // A decrypted line is outside text: deep nesting under an unknown key and
    // numbers beyond a double's range are refused like any malformed line.
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    const std::string lines[] = {
        R"({"timestampMs":1,"process":"app","event":"appStarted","extra":)" + deep + "}",
        R"({"timestampMs":1,"process":"app","event":"appStarted","extra":1e400})",
    };
    for (const auto& line : lines) {
        auto record = DiagnosticRecord::fromJson(line);
        // Only the first 80 characters go into the failure message, to keep it short.
        ASSERT_FALSE(record) << line.substr(0, 80);
        EXPECT_EQ(record.error(), DiagnosticError(DiagnosticFormatError::invalidLog));
    }
}

}  // namespace
}  // namespace halvo
