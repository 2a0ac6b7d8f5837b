#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "AtlasModel/AtlasCountryIndex.h"
#include "Platform/NetworkExtension/PacketFlow.h"
#include "Tunnel/AtlasTrafficAccumulator.h"

namespace halvo {

// The packet-flow tap: offers the OpenVPN adapter the two operations of a
// packet flow, passes every packet through to the provider's own flow
// unchanged, and on the way counts the packets for the connection atlas
// while a recording lease runs (AtlasTrafficAccumulator).
//
// Packets read from the system flow (sent by the device) are outbound,
// packets written to it (received through the tunnel) inbound; a written
// batch the flow refuses is not counted.
//
// Locking: one lock guards the accumulator and is held only to count one
// batch or to swap out an interval. The country index is loaded at most
// once, lazily on the first batch recorded in a lease, outside that lock;
// snapshots are sorted and encoded outside it too. A second lock only
// keeps snapshot() calls from overlapping each other.
class AtlasPacketFlow final : public PacketFlow, public std::enable_shared_from_this<AtlasPacketFlow> {
public:
    // Monotonic uptime in nanoseconds.
    using UptimeClock = std::function<std::uint64_t()>;
    // Loads the country index; none when the resources are missing or bad.
    using CountryLoader = std::function<std::optional<AtlasCountryIndex>()>;

    struct Options {
        // Default: CLOCK_MONOTONIC.
        UptimeClock clock;
        // Default: the index of the main bundle.
        CountryLoader loadCountries;
    };

    // The tap exists only around a flow.
    [[nodiscard]] static std::shared_ptr<AtlasPacketFlow> create(std::shared_ptr<PacketFlow> flow, Options options);
    [[nodiscard]] static std::shared_ptr<AtlasPacketFlow> create(std::shared_ptr<PacketFlow> flow);

    // ---- the adapter's packet flow ---------------------------------------
    void readPackets(ReadCompletion completion) override;
    bool writePackets(std::span<const PacketBytes> packets, std::span<const PacketProtocol> protocols) override;

    // ---- the provider's operations ---------------------------------------
    // The interval since the previous snapshot as AtlasTrafficSnapshot JSON,
    // or none when encoding fails; starts a new interval and renews the
    // lease either way.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> snapshot();
    // Drops everything counted and ends the lease. The index stays loaded.
    void reset();

    // Whether the country index was loaded (tests).
    [[nodiscard]] bool countriesLoaded() const noexcept { return countriesReady_.load(std::memory_order_acquire); }
    [[nodiscard]] const std::shared_ptr<PacketFlow>& flow() const noexcept { return flow_; }

private:
    AtlasPacketFlow(std::shared_ptr<PacketFlow> flow, Options options);
    void record(std::span<const PacketBytes> packets, bool outbound);
    const AtlasCountryIndex* countries();

    const std::shared_ptr<PacketFlow> flow_;
    const UptimeClock clock_;
    const CountryLoader loadCountries_;

    std::mutex lock_;
    AtlasTrafficAccumulator traffic_;  // guarded by lock_

    // Written once inside countriesOnce_, read-only afterwards.
    std::once_flag countriesOnce_;
    std::atomic<bool> countriesReady_{false};
    std::optional<AtlasCountryIndex> countries_;

    std::mutex snapshotLock_;
    AtlasTrafficAccumulator::Interval taken_;  // guarded by snapshotLock_
};

}  // namespace halvo
