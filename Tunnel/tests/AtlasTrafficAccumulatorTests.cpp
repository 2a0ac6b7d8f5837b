/*
 * Tests AtlasTrafficAccumulator, which parses raw IPv4 and IPv6 packets passed to record(), places
 * each remote address through an AtlasCountryIndex, and hands out the totals through snapshot(at).
 * Each snapshot returns the counts gathered since the previous one and starts a new interval. A
 * snapshot taken before expires() pushes the lease on to at plus kLeaseNanoseconds. One taken at
 * or after expires() drops the counts and the location cache, then still opens a new lease. The
 * fixture takes a snapshot at kNow first, so later snapshots in each test fall inside a live
 * lease.
 */
#include "Tunnel/AtlasTrafficAccumulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tunnel/tests/TunnelTestSupport.h"

namespace halvo {
namespace {

using namespace tunnel_tests;
using atlas_fixtures::tiny::kAustralia;
using atlas_fixtures::tiny::kGermany;
using atlas_fixtures::tiny::kUnitedStates;

// Times are in nanoseconds, matching kLeaseNanoseconds, so kNow is 1000 s on that clock.
constexpr std::uint64_t kNow = 1'000'000'000'000ULL;
constexpr std::uint64_t kLease = AtlasTrafficAccumulator::kLeaseNanoseconds;

class AccumulatorTest : public ::testing::Test {
protected:
    void SetUp() override { (void)traffic.snapshot(kNow); }  // opens the first lease

    // The index defaults to the small test index; passing nullptr exercises the path where no
    // country lookup is possible.
    void record(const std::vector<std::uint8_t>& packet, bool outbound, const AtlasCountryIndex* index = &tinyIndex()) {
        traffic.record(PacketBytes(packet.data(), packet.size()), outbound, index);
    }
    // The default time is one second after the lease was opened in SetUp. Repeated calls at the
    // same time each renew the lease from that time, so every table case sees a live interval.
    AtlasTrafficSnapshot snapshot(std::uint64_t at = kNow + 1'000'000'000ULL) { return traffic.snapshot(at); }

    AtlasTrafficAccumulator traffic;
};

// A snapshot with nothing recorded still has a destinations list, empty rather than absent. The
// JSON check in IntervalsAndTheFirstSnapshot relies on this.
bool isEmpty(const AtlasTrafficSnapshot& s) {
    return s.traffic.empty() && !s.probe && s.unlocatedPackets == 0 && s.activity == AtlasTrafficSnapshot::Activity{} &&
           s.destinations.has_value() && s.destinations->empty();
}

// Each case is recorded and then drained by its own snapshot, so no case leaks counts into the
// next. A packet that fails parsing leaves no trace at all, not even an unlocated count. The IPv4
// boundaries follow the header length: IHL 15 means 15 × 4 = 60 bytes, so 59 bytes is refused and
// 60 is accepted. IPv6 has a fixed 40-byte header.
TEST_F(AccumulatorTest, ParsingTable) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        bool outbound;
        // Expected: no change at all, or the remote address counted.
        std::optional<std::string> remote;
        // False for addresses the test index does not place, such as the private 10.0.0.1.
        bool located = true;
    };
    const std::uint32_t google = ipv4(8, 8, 8, 8);
    const std::vector<Case> cases = {
        {"empty", {}, true, std::nullopt},
        {"19-byte IPv4", PacketBuilder::v4(kDevice, google).size(19).build(), true, std::nullopt},
        {"IHL 4 (16 bytes)", PacketBuilder::v4(kDevice, google).ihl(4).build(), true, std::nullopt},
        {"shorter than its IHL", PacketBuilder::v4(kDevice, google).ihl(15).size(59).build(), true, std::nullopt},
        {"exactly its IHL", PacketBuilder::v4(kDevice, google).ihl(15).size(60).build(), true, "8.8.8.8"},
        {"39-byte IPv6", PacketBuilder::v6(kDevice6, kGoogle6).size(39).build(), true, std::nullopt},
        {"40-byte IPv6", PacketBuilder::v6(kDevice6, kGoogle6).size(40).build(), true, "2001:4860::8888"},
        {"version 5", PacketBuilder::v4(kDevice, google).versionNibble(5).build(), true, std::nullopt},
        {"version 0", PacketBuilder::v4(kDevice, google).versionNibble(0).build(), true, std::nullopt},
        {"outbound IPv4 to 8.8.8.8", PacketBuilder::v4(kDevice, google).build(), true, "8.8.8.8"},
        {"inbound IPv4 from 8.8.8.8", PacketBuilder::v4(google, kDevice).build(), false, "8.8.8.8"},
        {"outbound IPv6", PacketBuilder::v6(kDevice6, kCloud6).build(), true, "2606:4700::1111"},
        {"inbound IPv6", PacketBuilder::v6(kCloud6, kDevice6).build(), false, "2606:4700::1111"},
        {"private destination", PacketBuilder::v4(kDevice, ipv4(10, 0, 0, 1)).build(), true, "10.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record(c.packet, c.outbound);
        const auto s = snapshot();
        if (!c.remote) {
            EXPECT_TRUE(isEmpty(s));
            continue;
        }
        // The address is counted whether or not it was located.
        EXPECT_EQ(s.activity.packets, 1);
        EXPECT_EQ(s.activity.addresses, 1);
        if (c.located) {
            ASSERT_EQ(s.destinations->size(), 1u);
            EXPECT_EQ(s.destinations->at(0).address, *c.remote);
            // Bytes are the whole packet length, header included.
            EXPECT_EQ(s.destinations->at(0).bytes, static_cast<std::int64_t>(c.packet.size()));
            EXPECT_EQ(s.unlocatedPackets, 0);
            EXPECT_EQ(s.activity.countries, 1);
        } else {
            EXPECT_TRUE(s.destinations->empty());
            EXPECT_TRUE(s.traffic.empty());
            EXPECT_EQ(s.unlocatedPackets, 1);
        }
    }
}

TEST_F(AccumulatorTest, CountsPerCountryAndDestinationSortedByBytes) {
    record(PacketBuilder::v4(kDevice, ipv4(8, 8, 8, 8)).size(100).build(), true);
    record(PacketBuilder::v4(ipv4(8, 8, 4, 4), kDevice).size(300).build(), false);
    record(PacketBuilder::v4(kDevice, ipv4(192, 0, 2, 9)).size(1000).build(), true);
    record(PacketBuilder::v6(kCloud6, kDevice6).size(200).build(), false);
    record(PacketBuilder::v4(kDevice, ipv4(10, 1, 2, 3)).size(50).build(), true);
    const auto s = snapshot();

    ASSERT_EQ(s.traffic.size(), 3u);
    EXPECT_EQ(s.traffic[0], (AtlasTrafficSnapshot::Country{kGermany, 1000, 1}));
    EXPECT_EQ(s.traffic[1], (AtlasTrafficSnapshot::Country{kUnitedStates, 400, 2}));
    EXPECT_EQ(s.traffic[2], (AtlasTrafficSnapshot::Country{kAustralia, 200, 1}));
    ASSERT_EQ(s.destinations->size(), 4u);
    EXPECT_EQ(s.destinations->at(0).address, "192.0.2.9");
    EXPECT_EQ(s.destinations->at(1).address, "8.8.4.4");
    EXPECT_EQ(s.destinations->at(1).location, kUnitedStates);
    EXPECT_EQ(s.destinations->at(3).address, "8.8.8.8");
    EXPECT_EQ(s.unlocatedPackets, 1);
    // Five packets, five distinct addresses, the address limit not reached, and three countries.
    EXPECT_EQ(s.activity, (AtlasTrafficSnapshot::Activity{5, 5, false, 3}));
}

// A probe is taken only from an outbound IPv4 TCP or UDP packet to port 443 whose destination is
// located. The packet must also carry a zero fragment offset, which is the low 13 bits of the
// field. Flag bits alone, 0x2000 or 0x4000, keep the packet eligible. Any offset bit, 0x0001 or
// 0x1000, rules it out. The destination port lies at IHL × 4 + 2, so a 20-byte header needs 24
// bytes in the packet. Each option word moves the port by 4 bytes.
TEST_F(AccumulatorTest, ProbeTable) {
    const std::uint32_t fr = ipv4(203, 0, 113, 5);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        bool outbound;
        bool probe;
    };
    const std::vector<Case> cases = {
        {"TCP to 443", PacketBuilder::v4(kDevice, fr).build(), true, true},
        {"UDP to 443", PacketBuilder::v4(kDevice, fr).protocol(17).build(), true, true},
        {"ICMP", PacketBuilder::v4(kDevice, fr).protocol(1).build(), true, false},
        {"TCP to 80", PacketBuilder::v4(kDevice, fr).ports(51000, 80).build(), true, false},
        {"inbound from 443", PacketBuilder::v4(fr, kDevice).ports(443, 51000).build(), false, false},
        {"inbound to 443", PacketBuilder::v4(fr, kDevice).build(), false, false},
        {"IPv6 to 443", PacketBuilder::v6(kDevice6, kGoogle6).build(), true, false},
        {"later fragment", PacketBuilder::v4(kDevice, fr).fragmentField(0x0001).build(), true, false},
        {"later fragment, high offset bits", PacketBuilder::v4(kDevice, fr).fragmentField(0x1000).build(), true, false},
        {"first fragment, more fragments", PacketBuilder::v4(kDevice, fr).fragmentField(0x2000).build(), true, true},
        {"don't fragment", PacketBuilder::v4(kDevice, fr).fragmentField(0x4000).build(), true, true},
        {"too short for the port", PacketBuilder::v4(kDevice, fr).size(23).build(), true, false},
        {"just long enough", PacketBuilder::v4(kDevice, fr).size(24).build(), true, true},
        {"options move the port", PacketBuilder::v4(kDevice, fr).optionWords(2).build(), true, true},
        {"unlocated destination", PacketBuilder::v4(kDevice, ipv4(10, 0, 0, 1)).build(), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record(c.packet, c.outbound);
        const auto s = snapshot();
        ASSERT_EQ(s.probe.has_value(), c.probe);
        if (c.probe) {
            EXPECT_EQ(s.probe->address, "203.0.113.5");
            EXPECT_EQ(s.probe->source, "10.8.0.2");
            EXPECT_EQ(s.probe->location.countryCode, "FR");
        }
    }

    // With one option word the ports sit at 24; a 443 at offset 22, where
    // the port would be without options, is only an option byte.
    auto misleading = PacketBuilder::v4(kDevice, fr).optionWords(1).ports(51000, 80).build();
    misleading[22] = 0x01;
    misleading[23] = 0xBB;
    record(misleading, true);
    // The accumulator must find the port through IHL rather than at a fixed offset of 20, or this
    // packet would count as a probe.
    EXPECT_FALSE(snapshot().probe.has_value());
}

TEST_F(AccumulatorTest, FirstProbeOfTheIntervalStays) {
    record(PacketBuilder::v4(ipv4(10, 8, 0, 9), ipv4(8, 1, 2, 3)).build(), true);
    record(PacketBuilder::v4(kDevice, ipv4(192, 0, 2, 1)).build(), true);
    auto s = snapshot();
    ASSERT_TRUE(s.probe.has_value());
    EXPECT_EQ(s.probe->address, "8.1.2.3");
    EXPECT_EQ(s.probe->source, "10.8.0.9");
    EXPECT_FALSE(snapshot(kNow + 2'000'000'000ULL).probe.has_value());  // a new interval starts without one
}

TEST_F(AccumulatorTest, AddressSetBoundary) {
    const std::size_t limit = AtlasTrafficAccumulator::kAddressLimit;
    for (std::uint32_t i = 0; i < limit; ++i) record(PacketBuilder::v4(kDevice, ipv4(8, 0, 0, 0) + i).build(), true);
    EXPECT_EQ(traffic.interval().addressCount(), limit);
    EXPECT_FALSE(traffic.interval().addressLimitReached());

    // A held address keeps being counted; a new one raises the flag, still
    // counts for its country, but gets no destination entry.
    record(PacketBuilder::v4(kDevice, ipv4(8, 0, 0, 7)).size(5000).build(), true);
    EXPECT_FALSE(traffic.interval().addressLimitReached());
    const auto newcomer = PacketBuilder::v4(kDevice, ipv4(192, 0, 2, 200)).size(9000).build();
    record(newcomer, true);
    record(newcomer, true);
    EXPECT_TRUE(traffic.interval().addressLimitReached());

    const auto s = snapshot();
    EXPECT_EQ(s.activity.addresses, static_cast<std::int64_t>(limit));
    EXPECT_TRUE(s.activity.addressLimitReached);
    EXPECT_EQ(s.activity.packets, static_cast<std::int64_t>(limit) + 3);
    ASSERT_EQ(s.traffic.size(), 2u);
    EXPECT_EQ(s.traffic[0], (AtlasTrafficSnapshot::Country{kUnitedStates, static_cast<std::int64_t>(limit) * 60 + 5000,
                                                           static_cast<std::int64_t>(limit) + 1}));
    EXPECT_EQ(s.traffic[1], (AtlasTrafficSnapshot::Country{kGermany, 18000, 2}));
    // Only the top kDestinationsPerSnapshot of the held addresses are listed.
    ASSERT_EQ(s.destinations->size(), AtlasTrafficAccumulator::kDestinationsPerSnapshot);
    EXPECT_EQ(s.destinations->at(0).address, "8.0.0.7");
    EXPECT_EQ(s.destinations->at(0).bytes, 5060);
    EXPECT_EQ(s.destinations->at(0).packets, 2);
    for (const auto& d : *s.destinations) EXPECT_NE(d.address, "192.0.2.200");

    // The next interval starts with an empty set.
    record(newcomer, true);
    // The snapshot at 181 drained the interval, so the newcomer is now the only destination and
    // takes the first place.
    EXPECT_EQ(snapshot(kNow + 2'000'000'000ULL).destinations->at(0).address, "192.0.2.200");
}

TEST_F(AccumulatorTest, LocationCacheBoundary) {
    const std::size_t limit = AtlasTrafficAccumulator::kCacheLimit;
    // Failed lookups are cached too: half of these are private addresses.
    for (std::uint32_t i = 0; i + 1 < limit; ++i) {
        const std::uint32_t remote = (i % 2 ? ipv4(8, 0, 0, 0) : ipv4(10, 0, 0, 0)) + i;
        record(PacketBuilder::v4(kDevice, remote).build(), true);
    }
    EXPECT_EQ(traffic.cachedLocations(), limit - 1);
    record(PacketBuilder::v4(kDevice, ipv4(8, 0, 0, 1)).build(), true);  // cached already
    EXPECT_EQ(traffic.cachedLocations(), limit - 1);
    record(PacketBuilder::v4(kDevice, ipv4(8, 9, 9, 9)).build(), true);
    EXPECT_EQ(traffic.cachedLocations(), limit);
    // A full cache takes nothing more, and lookups still answer.
    record(PacketBuilder::v4(kDevice, ipv4(192, 0, 2, 1)).build(), true);
    EXPECT_EQ(traffic.cachedLocations(), limit);
    auto s = snapshot();
    EXPECT_EQ(s.traffic.size(), 2u);
    EXPECT_EQ(s.unlocatedPackets, static_cast<std::int64_t>(limit / 2));

    // The cache survives a renewed lease, and goes with an expired one.
    EXPECT_EQ(traffic.cachedLocations(), limit);
    (void)snapshot(kNow + 1'000'000'000ULL + kLease);
    EXPECT_EQ(traffic.cachedLocations(), 0u);
}

// SetUp opened the lease at kNow, so it expires at kNow + kLease.
TEST_F(AccumulatorTest, LeaseBoundaryIsExactlyExpires) {
    EXPECT_EQ(traffic.expires(), kNow + kLease);
    const auto packet = PacketBuilder::v4(kDevice, ipv4(8, 8, 8, 8)).build();

    record(packet, true);
    // One nanosecond before expiry is still inside the lease. The counts are kept and the lease
    // moves to kNow + kLease − 1 + kLease.
    const auto justBefore = traffic.snapshot(kNow + kLease - 1);
    EXPECT_EQ(justBefore.activity.packets, 1);
    EXPECT_EQ(traffic.expires(), kNow + 2 * kLease - 1);

    record(packet, true);
    const auto atExpiry = traffic.snapshot(kNow + 2 * kLease - 1);
    EXPECT_TRUE(isEmpty(atExpiry));  // the counts of the expired lease are dropped
    EXPECT_EQ(traffic.cachedLocations(), 0u);
    EXPECT_EQ(traffic.expires(), kNow + 3 * kLease - 1);  // renewed all the same
}

TEST_F(AccumulatorTest, TopTwentyFourDestinations) {
    for (std::uint32_t i = 1; i <= 30; ++i)
        record(PacketBuilder::v4(kDevice, ipv4(8, 0, 0, static_cast<std::uint8_t>(i))).size(100 + i).build(), true);
    const auto s = snapshot();
    ASSERT_EQ(s.destinations->size(), 24u);
    for (std::size_t k = 0; k < 24; ++k) {
        EXPECT_EQ(s.destinations->at(k).address, "8.0.0." + std::to_string(30 - k));
        EXPECT_EQ(s.destinations->at(k).bytes, static_cast<std::int64_t>(130 - k));
    }
    EXPECT_EQ(s.activity.addresses, 30);
    EXPECT_EQ(s.traffic.at(0).packets, 30);
}

TEST_F(AccumulatorTest, IntervalsAndTheFirstSnapshot) {
    AtlasTrafficAccumulator fresh;
    // A fresh accumulator has no lease. Its first snapshot is therefore treated as expired and
    // comes back empty.
    EXPECT_EQ(fresh.expires(), 0u);
    const auto first = fresh.snapshot(kNow);
    EXPECT_TRUE(isEmpty(first));
    EXPECT_EQ(fresh.expires(), kNow + kLease);
    EXPECT_EQ(first.toJSONText().find("\"destinations\":[]") != std::string::npos, true);

    // From here on the fixture's accumulator is used, not fresh. Each snapshot reports only the
    // packets recorded since the previous one.
    record(PacketBuilder::v4(kDevice, ipv4(8, 8, 8, 8)).build(), true);
    EXPECT_EQ(snapshot(kNow + 1'000'000'000ULL).activity.packets, 1);
    record(PacketBuilder::v4(kDevice, ipv4(8, 8, 8, 8)).build(), true);
    record(PacketBuilder::v4(kDevice, ipv4(8, 8, 8, 8)).build(), true);
    EXPECT_EQ(snapshot(kNow + 2'000'000'000ULL).activity.packets, 2);  // exactly those in between
}

// Without an index, addresses are still counted. Nothing can be placed, so no probe can be chosen
// either.
TEST_F(AccumulatorTest, WithoutAnIndexEveryPacketIsUnlocated) {
    record(PacketBuilder::v4(kDevice, ipv4(8, 8, 8, 8)).build(), true, nullptr);
    record(PacketBuilder::v6(kDevice6, kGoogle6).build(), true, nullptr);
    const auto s = snapshot();
    EXPECT_EQ(s.unlocatedPackets, 2);
    EXPECT_EQ(s.activity.addresses, 2);
    EXPECT_TRUE(s.traffic.empty());
    EXPECT_TRUE(s.destinations->empty());
    EXPECT_FALSE(s.probe.has_value());
}

// After reset the accumulator behaves like a fresh one: expires() is 0, so the next snapshot drops
// whatever was left.
TEST_F(AccumulatorTest, ResetEndsTheLeaseAndEmptiesEverything) {
    record(PacketBuilder::v4(kDevice, ipv4(8, 8, 8, 8)).build(), true);
    traffic.reset();
    EXPECT_EQ(traffic.expires(), 0u);
    EXPECT_EQ(traffic.cachedLocations(), 0u);
    EXPECT_TRUE(isEmpty(snapshot()));
}

TEST(AccumulatorCountriesTest, LocationsSharingACountryCodeMakeOneEntry) {
    using namespace atlas_fixtures;
    TemporaryDirectory directory;
    const AtlasCountryIndex::Location otherUS{"US", "United States (Hawaii)", 21.3, -157.8};
    writeFile(directory.path() / "AtlasCountries.json",
              countryListJSON({{"1", tiny::kUnitedStates}, {"2", otherUS}}));
    writeFile(directory.path() / "AtlasIPv4.dat",
              SypexBuilder().range(ipv4(8, 0, 0, 0), 1).range(ipv4(9, 0, 0, 0), 2).range(ipv4(10, 0, 0, 0), 0).build());
    const auto index = AtlasCountryIndex::loadFromDirectory(directory.path());
    ASSERT_TRUE(index.has_value());

    AtlasTrafficAccumulator traffic;
    (void)traffic.snapshot(kNow);
    const auto a = PacketBuilder::v4(kDevice, ipv4(9, 1, 1, 1)).size(100).build();
    const auto b = PacketBuilder::v4(kDevice, ipv4(8, 1, 1, 1)).size(200).build();
    // The Hawaii address is recorded first, so its location becomes the one kept for the merged US
    // entry.
    traffic.record(PacketBytes(a.data(), a.size()), true, &*index);
    traffic.record(PacketBytes(b.data(), b.size()), true, &*index);
    // The snapshot is taken one nanosecond later, still inside the lease opened at kNow.
    const auto s = traffic.snapshot(kNow + 1);
    ASSERT_EQ(s.traffic.size(), 1u);
    EXPECT_EQ(s.traffic[0], (AtlasTrafficSnapshot::Country{otherUS, 300, 2}));  // keeps its first location
    EXPECT_EQ(s.activity.countries, 1);
    EXPECT_EQ(s.destinations->at(0).location, tiny::kUnitedStates);
}

}  // namespace
}  // namespace halvo
