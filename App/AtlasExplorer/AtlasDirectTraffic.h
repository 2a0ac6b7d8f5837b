#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "App/AtlasExplorer/ToolRunner.h"
#include "AtlasModel/AtlasCountryIndex.h"
#include "AtlasModel/AtlasTrafficSnapshot.h"

namespace halvo {

// Samples the byte counters of the system's connections with the helper
// halvo-nettop and turns the growth between two samples into a traffic
// snapshot of the busiest locatable remote addresses (at most 24), with the
// busiest one reached over HTTPS from a local IPv4 address as the probe.
//
// `sample` and `parse` may run on any thread; `sample` blocks while the
// helper runs. `consume` and `previous` belong to the main thread.
class AtlasDirectTraffic {
public:
    // One connection line of a sample.
    struct Peer {
        AtlasCountryIndex::Address remote;
        std::optional<std::string> localIPv4;  // dotted text when the local address is IPv4
        bool https = false;                    // remote port 443, whatever the protocol
        std::int64_t bytes = 0;                // in + out so far

        friend bool operator==(const Peer&, const Peer&) = default;
    };
    // Keyed by the line's whole first field ("tcp4 a.b.c.d:p<->w.x.y.z:q").
    using Sample = std::map<std::string, Peer>;
    using IndexLoader = std::function<std::optional<AtlasCountryIndex>()>;

    static constexpr std::size_t kDestinationLimit = 24;
    static constexpr std::string_view kHelperName = "halvo-nettop";

    // Loads the country index from the main bundle at the first use.
    AtlasDirectTraffic();
    explicit AtlasDirectTraffic(IndexLoader loader);

    // One run of the helper beside the running executable; none on any failure.
    [[nodiscard]] static std::optional<Sample> sample();
    [[nodiscard]] static std::optional<Sample> sample(const ToolRun& run);
    // The helper's run: "-n -L 1 -J bytes_in,bytes_out" with LC_ALL=C alone.
    [[nodiscard]] static ToolRun toolRun(std::string program);
    // halvo-nettop in the directory of the running executable.
    [[nodiscard]] static std::string helperPath();

    // Lines that do not describe a connection in the accepted form are skipped.
    [[nodiscard]] static Sample parse(std::string_view text);

    // The snapshot of the traffic since the previous sample; none (and the
    // baseline forgotten) when there is no sample.
    [[nodiscard]] std::optional<AtlasTrafficSnapshot> consume(std::optional<Sample> sample);

    // The last sample; the desktop host clears it at every stop of recording.
    std::optional<Sample> previous;

    // An endpoint "host:port" (or "host.port" in the IPv6 style); the port
    // must be 1 to 65535, a "%scope" suffix is dropped.
    [[nodiscard]] static std::optional<std::pair<AtlasCountryIndex::Address, std::uint16_t>> endpoint(
        std::string_view text, bool ipv6);

private:
    const std::optional<AtlasCountryIndex>& countries();

    IndexLoader loader_;
    bool countriesLoaded_ = false;
    std::optional<AtlasCountryIndex> countries_;
};

}  // namespace halvo
