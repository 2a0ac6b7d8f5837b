#include "Tunnel/AtlasPacketFlow.h"

#include <time.h>

#include <string>

namespace halvo {
namespace {

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

std::shared_ptr<AtlasPacketFlow> AtlasPacketFlow::create(std::shared_ptr<PacketFlow> flow, Options options) {
    return std::shared_ptr<AtlasPacketFlow>(new AtlasPacketFlow(std::move(flow), std::move(options)));
}

std::shared_ptr<AtlasPacketFlow> AtlasPacketFlow::create(std::shared_ptr<PacketFlow> flow) {
    return create(std::move(flow), Options{});
}

AtlasPacketFlow::AtlasPacketFlow(std::shared_ptr<PacketFlow> flow, Options options)
    : flow_(std::move(flow)),
      clock_(options.clock ? std::move(options.clock) : UptimeClock(monotonicNanoseconds)),
      loadCountries_(options.loadCountries ? std::move(options.loadCountries)
                                           : CountryLoader([] { return AtlasCountryIndex::load(); })) {}

void AtlasPacketFlow::readPackets(ReadCompletion completion) {
    // The read completion holds the tap weakly; the adapter's handler runs
    // even when the tap is gone.
    flow_->readPackets([weak = weak_from_this(), completion = std::move(completion)](
                           std::span<const PacketBytes> packets, std::span<const PacketProtocol> protocols) {
        if (auto tap = weak.lock()) tap->record(packets, true);
        if (completion) completion(packets, protocols);
    });
}

bool AtlasPacketFlow::writePackets(std::span<const PacketBytes> packets, std::span<const PacketProtocol> protocols) {
    const bool taken = flow_->writePackets(packets, protocols);
    if (taken) record(packets, false);
    return taken;
}

const AtlasCountryIndex* AtlasPacketFlow::countries() {
    if (!countriesReady_.load(std::memory_order_acquire)) {
        // Other counting threads wait here for the one load, not on the
        // packet lock, so snapshots and resets go on meanwhile.
        std::call_once(countriesOnce_, [this] {
            try {
                countries_ = loadCountries_();
            } catch (...) {
                countries_.reset();  // counted as unlocated from now on, never retried
            }
            countriesReady_.store(true, std::memory_order_release);
        });
    }
    return countries_ ? &*countries_ : nullptr;
}

void AtlasPacketFlow::record(std::span<const PacketBytes> packets, bool outbound) {
    std::unique_lock lock(lock_);
    if (clock_() >= traffic_.expires()) return;  // no lease: count nothing
    if (!countriesReady_.load(std::memory_order_acquire)) {
        lock.unlock();
        (void)countries();
        lock.lock();
        // The lease may have ended (or been reset) while the index loaded.
        if (clock_() >= traffic_.expires()) return;
    }
    const AtlasCountryIndex* index = countries_ ? &*countries_ : nullptr;
    for (const PacketBytes& packet : packets) traffic_.record(packet, outbound, index);
}

std::optional<std::vector<std::uint8_t>> AtlasPacketFlow::snapshot() {
    std::lock_guard serial(snapshotLock_);
    {
        std::lock_guard lock(lock_);
        traffic_.takeInterval(clock_(), taken_);
    }
    try {
        const std::string text = taken_.makeSnapshot().toJSONText();
        return std::vector<std::uint8_t>(text.begin(), text.end());
    } catch (...) {
        return std::nullopt;
    }
}

void AtlasPacketFlow::reset() {
    std::lock_guard lock(lock_);
    traffic_.reset();
}

}  // namespace halvo
