/*
 * Checks how AtlasDirectTraffic turns connection-listing text into samples, and samples into
 * traffic snapshots. parse splits the text into lines. From each usable line it keeps a key (the
 * text before the counters) and a Peer: the remote address, the local address when it is IPv4,
 * whether the remote port is 443, and the two counters summed. consume compares each sample with
 * the one before it. The first sample after construction, or after a failed one, therefore only
 * sets a baseline. Later samples give per-destination growth, placed through a country index that
 * is loaded on first need and at most once.
 */
#include "App/AtlasExplorer/AtlasDirectTraffic.h"

#include <gtest/gtest.h>

#include <limits>

#include "App/AtlasExplorer/tests/CountryFixture.h"

namespace halvo {
namespace {

using Address = AtlasCountryIndex::Address;
using Peer = AtlasDirectTraffic::Peer;

// Dereferences the parsed optional without a check, so every call here passes a literal or built
// dotted IPv4 text.
Address v4(const char* text) { return *Address::fromNumeric(text); }

// Each line must give exactly one entry. A trailing comma and fields after the second counter are
// ignored, a leading plus sign is read, and leading blanks stay in the key. An unreadable local
// endpoint still gives a peer, just with no source. The last case sums 9223372036854775806 and 1
// to exactly the int64 maximum, which still fits.
TEST(AtlasDirectTrafficParseTest, AcceptedLines) {
    struct Case {
        const char* line;
        const char* key;
        // In order: the remote address, the local IPv4 text or nullopt (a link-local IPv6 local
        // has none, a ::ffff: mapped one has its IPv4 text), true when the remote port is 443, and
        // bytes in plus out, e.g. 1200 + 800 = 2000.
        Peer peer;
    };
    const Case cases[] = {
        {"tcp4 192.168.1.2:52044<->203.0.113.7:443,1200,800", "tcp4 192.168.1.2:52044<->203.0.113.7:443",
         {v4("203.0.113.7"), "192.168.1.2", true, 2000}},
        {"tcp4 192.168.1.2:52044<->203.0.113.7:443,1200,800,", "tcp4 192.168.1.2:52044<->203.0.113.7:443",
         {v4("203.0.113.7"), "192.168.1.2", true, 2000}},
        {"tcp6 fe80::1%en0.5353<->2001:db8::5.443,10,20", "tcp6 fe80::1%en0.5353<->2001:db8::5.443",
         {*Address::fromNumeric("2001:db8::5"), std::nullopt, true, 30}},
        {"tcp6 ::ffff:10.0.0.2.40000<->::ffff:198.51.100.4.80,+5,0", "tcp6 ::ffff:10.0.0.2.40000<->::ffff:198.51.100.4.80",
         {v4("198.51.100.4"), "10.0.0.2", false, 5}},
        {"udp4 10.0.0.2:5353<->198.51.100.4:443,1,1,extra,fields", "udp4 10.0.0.2:5353<->198.51.100.4:443",
         {v4("198.51.100.4"), "10.0.0.2", true, 2}},
        {"tcp4 garbage<->198.51.100.4:22,7,0", "tcp4 garbage<->198.51.100.4:22", {v4("198.51.100.4"), std::nullopt, false, 7}},
        {"  tcp4 10.0.0.2:1<->198.51.100.4:2,0,0", "  tcp4 10.0.0.2:1<->198.51.100.4:2",
         {v4("198.51.100.4"), "10.0.0.2", false, 0}},
        {"tcp4 10.0.0.2:1<->198.51.100.4:2,9223372036854775806,1", "tcp4 10.0.0.2:1<->198.51.100.4:2",
         {v4("198.51.100.4"), "10.0.0.2", false, std::numeric_limits<std::int64_t>::max()}},
    };
    for (const auto& c : cases) {
        const auto sample = AtlasDirectTraffic::parse(c.line);
        // Asserted before begin() is read, so an empty result stops this case instead of
        // dereferencing the end.
        ASSERT_EQ(sample.size(), 1u) << c.line;
        EXPECT_EQ(sample.begin()->first, c.key) << c.line;
        EXPECT_EQ(sample.begin()->second, c.peer) << c.line;
    }
}

// Every one of these lines must give an empty sample, not a partial peer. The reasons include a
// wildcard or out-of-range port, a negative counter, a counter sum one past the int64 maximum, a
// 20-digit counter, an empty or blank-padded counter, a missing counter, an unknown or upper-case
// protocol word, missing or extra endpoints, a scope with no host, and a host name.
TEST(AtlasDirectTrafficParseTest, SkippedLines) {
    for (const char* line : {
             "connection,bytes_in,bytes_out",                              // heading: counters are words
             "Safari.123,1200,800",                                        // a process line
             "tcp4 10.0.0.2:443<->*:*,0,0",                                // listening: wildcard remote
             "tcp4 10.0.0.2:5000<->198.51.100.4:0,1,1",                    // remote port 0
             "tcp4 10.0.0.2:5000<->198.51.100.4:65536,1,1",                // port out of range
             "tcp4 10.0.0.2:5000<->198.51.100.4:443,-1,5",                 // negative counter
             "tcp4 10.0.0.2:5000<->198.51.100.4:443,9223372036854775807,1",  // sum beyond 64 bits
             "tcp4 10.0.0.2:5000<->198.51.100.4:443,99999999999999999999,1",
             "tcp4 10.0.0.2:5000<->198.51.100.4:443,,1",                   // empty counter
             "tcp4 10.0.0.2:5000<->198.51.100.4:443, 1,1",                 // blank in a counter
             "tcp4 10.0.0.2:5000<->198.51.100.4:443,1",                    // two fields
             "TCP4 10.0.0.2:5000<->198.51.100.4:443,1,1",                  // word in another case
             "icmp4 10.0.0.2:5000<->198.51.100.4:443,1,1",
             "tcp4,1,1",                                                   // no endpoints
             "tcp4 ,1,1",
             "tcp4 10.0.0.2:5000<->198.51.100.4:443<->x:1,1,1",            // three parts
             "tcp4 10.0.0.2:5000-198.51.100.4:443,1,1",
             "tcp6 fe80::1%en0.5353<->%en0.443,1,1",                       // scope without host
             "tcp4 10.0.0.2:5000<->example.com:443,1,1",                   // host name
         }) {
        EXPECT_TRUE(AtlasDirectTraffic::parse(line).empty()) << line;
    }
}

// Seven lines with six distinct keys, separated by every kind of line break shown, including the
// multi-byte ones. Blank lines between them are skipped. The port-1 key appears first with 1 byte
// and last with 100, and the later 100 is what the sample holds.
TEST(AtlasDirectTrafficParseTest, SplitsAtEveryNewlineAndTheLaterDuplicateWins) {
    const std::string text =
        "tcp4 10.0.0.2:1<->198.51.100.1:443,1,0\r\n"
        "tcp4 10.0.0.2:2<->198.51.100.2:443,2,0\v"
        "tcp4 10.0.0.2:3<->198.51.100.3:443,3,0\f"
        "tcp4 10.0.0.2:4<->198.51.100.4:443,4,0\xC2\x85"
        "tcp4 10.0.0.2:5<->198.51.100.5:443,5,0\xE2\x80\xA8"
        "tcp4 10.0.0.2:6<->198.51.100.6:443,6,0\xE2\x80\xA9\n\n"
        "tcp4 10.0.0.2:1<->198.51.100.1:443,100,0\r";
    const auto sample = AtlasDirectTraffic::parse(text);
    ASSERT_EQ(sample.size(), 6u);
    EXPECT_EQ(sample.at("tcp4 10.0.0.2:1<->198.51.100.1:443").bytes, 100);
    EXPECT_EQ(sample.at("tcp4 10.0.0.2:6<->198.51.100.6:443").bytes, 6);
}

// The flag selects the IPv6 form, where the port follows the last dot: a %scope is dropped, and a
// ::ffff: mapped address comes back as the IPv4 address. Leading zeros in a port are read, so
// 00443 gives 443.
TEST(AtlasDirectTrafficParseTest, Endpoints) {
    using E = std::optional<std::pair<Address, std::uint16_t>>;
    EXPECT_EQ(AtlasDirectTraffic::endpoint("203.0.113.7:443", false), (E{{v4("203.0.113.7"), 443}}));
    EXPECT_EQ(AtlasDirectTraffic::endpoint("fe80::1%en0.5353", true),
              (E{{*Address::fromNumeric("fe80::1"), 5353}}));
    EXPECT_EQ(AtlasDirectTraffic::endpoint("::ffff:1.2.3.4.443", true), (E{{v4("1.2.3.4"), 443}}));
    EXPECT_EQ(AtlasDirectTraffic::endpoint("203.0.113.7:00443", false), (E{{v4("203.0.113.7"), 443}}));
    // Rejected: no port, an empty, wildcard, zero, too-large or negative port, a missing host, a
    // scope with no host, and a leading blank.
    for (const char* bad : {"203.0.113.7", "203.0.113.7:", "203.0.113.7:*", "203.0.113.7:0", "203.0.113.7:65536",
                            "203.0.113.7:-1", ":443", "%en0:443", " 203.0.113.7:443"})
        EXPECT_FALSE(AtlasDirectTraffic::endpoint(bad, false)) << bad;
    EXPECT_FALSE(AtlasDirectTraffic::endpoint("203.0.113.7:443", true));  // IPv6 style wants the dot
}

// --- turning samples into snapshots ---

class AtlasDirectTrafficConsumeTest : public ::testing::Test {
protected:
    // 203/8 in AU, 198/8 in US, 192/8 in NL; nothing else located.
    testing::CountryFixture countries_{[](int octet) -> std::uint8_t {
        return octet == 203 ? 1 : octet == 198 ? 2 : octet == 192 ? 3 : 0;
    }};
    // Counts loader calls, so tests can check that the index is loaded only when something needs
    // placing, and only once.
    int loads_ = 0;
    AtlasDirectTraffic sampler_{[this] {
        ++loads_;
        return countries_.load();
    }};

    // Builds a Sample from key and peer pairs; the keys here are arbitrary labels, since consume
    // matches connections only by key.
    static AtlasDirectTraffic::Sample sample(std::initializer_list<std::pair<const char*, Peer>> peers) {
        AtlasDirectTraffic::Sample out;
        for (const auto& [key, peer] : peers) out.emplace(key, peer);
        return out;
    }
};

// With no earlier sample there is nothing to compare against. The snapshot exists but lists no
// destinations and no probe, has zero activity, and never touches the index.
TEST_F(AtlasDirectTrafficConsumeTest, TheFirstSampleOnlyStartsTheBaseline) {
    auto snapshot = sampler_.consume(sample({{"a", {v4("203.0.113.7"), "10.0.0.2", true, 5000}}}));
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(snapshot->destinations);
    EXPECT_TRUE(snapshot->destinations->empty());
    EXPECT_FALSE(snapshot->probe);
    EXPECT_EQ(snapshot->activity, (AtlasTrafficSnapshot::Activity{0, 0, false, 0}));
    EXPECT_EQ(loads_, 0);  // nothing to place yet
    EXPECT_EQ(snapshot->toJSONText(),
              R"({"traffic":[],"unlocatedPackets":0,"activity":{"packets":0,"addresses":0,"addressLimitReached":false,"countries":0},"destinations":[]})");
}

TEST_F(AtlasDirectTrafficConsumeTest, CountsGrowthOnlyAndNewConnectionsWhole) {
    (void)sampler_.consume(sample({{"shrunk", {v4("203.0.113.7"), "10.0.0.2", false, 5000}},
                                   {"grew", {v4("198.51.100.4"), "10.0.0.2", false, 100}}}));
    auto snapshot = sampler_.consume(sample({{"shrunk", {v4("203.0.113.7"), "10.0.0.2", false, 4000}},
                                             {"grew", {v4("198.51.100.4"), "10.0.0.2", false, 350}},
                                             {"new", {v4("192.0.2.9"), "10.0.0.2", false, 900}},
                                             {"new-same-host", {v4("192.0.2.9"), "10.0.0.2", false, 100}},
                                             {"unlocated", {v4("8.8.8.8"), "10.0.0.2", false, 1'000'000}}}));
    ASSERT_TRUE(snapshot && snapshot->destinations);
    ASSERT_EQ(snapshot->destinations->size(), 2u);
    EXPECT_EQ((*snapshot->destinations)[0].address, "192.0.2.9");
    EXPECT_EQ((*snapshot->destinations)[0].bytes, 1000);
    EXPECT_EQ((*snapshot->destinations)[0].location.countryCode, "NL");
    EXPECT_EQ((*snapshot->destinations)[1].address, "198.51.100.4");
    EXPECT_EQ((*snapshot->destinations)[1].bytes, 250);
    EXPECT_EQ(snapshot->activity, (AtlasTrafficSnapshot::Activity{0, 2, false, 2}));
    EXPECT_TRUE(snapshot->traffic.empty());
    EXPECT_EQ(snapshot->unlocatedPackets, 0);
    EXPECT_EQ(loads_, 1);
}

// Thirty new destinations with 10 to 300 bytes. Only the 24 busiest remain, from .30 (300) down to
// .7 (70), all in one country, and addresses counts only those kept.
TEST_F(AtlasDirectTrafficConsumeTest, KeepsTheTwentyFourBusiest) {
    (void)sampler_.consume(AtlasDirectTraffic::Sample{});
    AtlasDirectTraffic::Sample busy;
    for (int i = 1; i <= 30; ++i) {
        const std::string address = "203.0.113." + std::to_string(i);
        busy.emplace("k" + std::to_string(i), Peer{v4(address.c_str()), "10.0.0.2", false, i * 10});
    }
    auto snapshot = sampler_.consume(busy);
    ASSERT_TRUE(snapshot && snapshot->destinations);
    ASSERT_EQ(snapshot->destinations->size(), 24u);
    EXPECT_EQ(snapshot->destinations->front().address, "203.0.113.30");
    EXPECT_EQ(snapshot->destinations->back().address, "203.0.113.7");
    EXPECT_EQ(snapshot->activity.addresses, 24);
    EXPECT_EQ(snapshot->activity.countries, 1);
}

TEST_F(AtlasDirectTrafficConsumeTest, TheProbeIsTheBusiestLocatedHttpsDestinationFromIpv4) {
    (void)sampler_.consume(AtlasDirectTraffic::Sample{});
    auto snapshot = sampler_.consume(sample({
        {"plain", {v4("203.0.113.1"), "10.0.0.2", false, 9000}},       // busiest, not HTTPS
        {"v6-local", {v4("203.0.113.2"), std::nullopt, true, 8000}},    // HTTPS from an IPv6 local address
        {"unlocated", {v4("8.8.4.4"), "10.0.0.2", true, 7500}},         // HTTPS, no location
        {"https", {v4("198.51.100.3"), "10.0.0.2", true, 7000}},
        {"https-smaller", {v4("192.0.2.4"), "10.0.0.9", true, 6000}},
    }));
    ASSERT_TRUE(snapshot && snapshot->probe);
    EXPECT_EQ(snapshot->probe->address, "198.51.100.3");
    EXPECT_EQ(snapshot->probe->source, "10.0.0.2");
    EXPECT_EQ(snapshot->probe->location.countryCode, "US");
}

// Two new connections to one address sum to more than int64 can hold; the total is clamped at the
// maximum instead of wrapping.
TEST_F(AtlasDirectTrafficConsumeTest, TotalsSaturate) {
    (void)sampler_.consume(AtlasDirectTraffic::Sample{});
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    auto snapshot = sampler_.consume(sample({{"a", {v4("203.0.113.1"), "10.0.0.2", false, max}},
                                             {"b", {v4("203.0.113.1"), "10.0.0.2", false, max - 1}}}));
    ASSERT_TRUE(snapshot && snapshot->destinations);
    EXPECT_EQ(snapshot->destinations->front().bytes, max);
}

// A failed read returns no snapshot and clears previous. The next sample is then only a baseline,
// so its 5000 bytes are not reported.
TEST_F(AtlasDirectTrafficConsumeTest, AFailedSampleForgetsTheBaseline) {
    (void)sampler_.consume(sample({{"a", {v4("203.0.113.1"), "10.0.0.2", false, 10}}}));
    EXPECT_FALSE(sampler_.consume(std::nullopt));
    EXPECT_FALSE(sampler_.previous);
    auto snapshot = sampler_.consume(sample({{"a", {v4("203.0.113.1"), "10.0.0.2", false, 5000}}}));
    ASSERT_TRUE(snapshot && snapshot->destinations);
    EXPECT_TRUE(snapshot->destinations->empty());  // a new baseline, however much flowed
}

// A loader that yields no index leaves every snapshot without destinations or probe. The loader is
// still asked only once over three growing samples (20, 30 and 40 bytes).
TEST(AtlasDirectTrafficIndexTest, WithoutAnIndexNothingIsPlacedAndLoadingIsNotRetried) {
    int loads = 0;
    AtlasDirectTraffic sampler([&] {
        ++loads;
        return std::optional<AtlasCountryIndex>();
    });
    AtlasDirectTraffic::Sample one{{"a", Peer{v4("203.0.113.1"), "10.0.0.2", true, 10}}};
    (void)sampler.consume(one);
    for (int i = 2; i < 5; ++i) {
        one.at("a").bytes = 10 * i;
        auto snapshot = sampler.consume(one);
        ASSERT_TRUE(snapshot && snapshot->destinations);
        EXPECT_TRUE(snapshot->destinations->empty());
        EXPECT_FALSE(snapshot->probe);
    }
    EXPECT_EQ(loads, 1);
}

}  // namespace
}  // namespace halvo
