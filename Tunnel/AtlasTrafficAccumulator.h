#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "AtlasModel/AtlasCountryIndex.h"
#include "AtlasModel/AtlasTrafficSnapshot.h"
#include "Platform/NetworkExtension/PacketFlow.h"

namespace halvo {

// Counts the tunnel's IP packets for the connection atlas, in intervals:
// per country of the remote address, per remote address (the busiest
// destinations), unlocated packets, distinct remote addresses, and the
// interval's first outbound HTTPS destination (the probe). Each snapshot
// hands out the interval, starts a new one and renews a 4.5 s recording
// lease; the packet-flow tap records only while the lease runs.
//
// A plain value without a lock: the tap calls it under its own lock.
//
// Recording never allocates once the tables exist: the address set, the
// destination totals and the per-country totals are fixed-capacity tables
// that clear in O(1) (by generation), and the location cache is one more.
// The tables are made on the first recorded packet, not before, so an
// extension whose atlas is never opened never pays for them.
//
// The country index passed to record() must outlive the accumulator's use
// of it (locations are kept as pointers into the index); the accumulator
// is meant to be used with one index. Passing a different index starts
// over with empty counts and an empty cache.
class AtlasTrafficAccumulator {
public:
    static constexpr std::uint64_t kLeaseNanoseconds = 4'500'000'000ULL;
    static constexpr std::size_t kAddressLimit = 16'384;
    static constexpr std::size_t kCacheLimit = 4'096;
    static constexpr std::size_t kDestinationsPerSnapshot = 24;

    // The counts of one interval. The tap swaps a whole interval out under
    // its lock (a few pointer swaps) and builds the snapshot from it after
    // releasing the lock.
    class Interval {
    public:
        Interval();
        ~Interval();
        Interval(Interval&&) noexcept;
        Interval& operator=(Interval&&) noexcept;
        Interval(const Interval&) = delete;
        Interval& operator=(const Interval&) = delete;

        // Empties the interval in O(1); storage is kept.
        void clear() noexcept;
        [[nodiscard]] std::size_t addressCount() const noexcept;
        [[nodiscard]] bool addressLimitReached() const noexcept;
        [[nodiscard]] std::int64_t unlocatedPackets() const noexcept;

        // The snapshot record of these counts: countries and destinations
        // sorted by bytes, largest first; at most 24 destinations.
        [[nodiscard]] AtlasTrafficSnapshot makeSnapshot() const;

    private:
        friend class AtlasTrafficAccumulator;
        struct Tables;
        std::unique_ptr<Tables> tables_;
    };

    AtlasTrafficAccumulator();
    ~AtlasTrafficAccumulator();
    AtlasTrafficAccumulator(AtlasTrafficAccumulator&&) noexcept;
    AtlasTrafficAccumulator& operator=(AtlasTrafficAccumulator&&) noexcept;
    AtlasTrafficAccumulator(const AtlasTrafficAccumulator&) = delete;
    AtlasTrafficAccumulator& operator=(const AtlasTrafficAccumulator&) = delete;

    // End of the recording lease, in nanoseconds of the monotonic uptime
    // clock; 0 when there never was one or after a reset.
    [[nodiscard]] std::uint64_t expires() const noexcept { return expires_; }

    // Counts one packet (outbound: the device's, remote = destination;
    // inbound: from the tunnel, remote = source). Malformed packets change
    // nothing. `countries` may be null: every packet is then unlocated.
    void record(PacketBytes packet, bool outbound, const AtlasCountryIndex* countries) noexcept;

    // Hands out the interval and renews the lease until now + 4.5 s. A lease
    // that had run out (now at or past `expires`) drops the interval and
    // the location cache first, so the snapshot is empty.
    [[nodiscard]] AtlasTrafficSnapshot snapshot(std::uint64_t now);

    // The same in two steps: swaps the interval into `out` (whose previous
    // counts are dropped) and renews the lease; cheap enough to run under
    // the tap's lock. out.makeSnapshot() then builds the record.
    void takeInterval(std::uint64_t now, Interval& out) noexcept;

    // Back to the initial state: no lease, empty interval and cache.
    void reset() noexcept;

    // Introspection for tests.
    [[nodiscard]] const Interval& interval() const noexcept { return interval_; }
    [[nodiscard]] std::size_t cachedLocations() const noexcept;

private:
    struct Cache;

    [[nodiscard]] const AtlasCountryIndex::Location* locate(std::uint8_t kind, std::uint64_t high, std::uint64_t low,
                                                            std::uint64_t hash,
                                                            const AtlasCountryIndex* countries) noexcept;
    void bind(const AtlasCountryIndex* countries) noexcept;

    std::uint64_t expires_ = 0;
    Interval interval_;
    std::unique_ptr<Cache> cache_;
    // The index the tables were built for (its locations' storage).
    const AtlasCountryIndex::Location* boundLocations_ = nullptr;
    std::size_t boundCount_ = 0;
};

}  // namespace halvo
