#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "App/AtlasExplorer/AtlasTrace.h"
#include "AtlasModel/AtlasTrafficSnapshot.h"

namespace halvo {

class MainLoop;

// Turns each atlas traffic snapshot into the reply the atlas page draws and
// adds, from time to time, the traced path from this machine to the
// snapshot's probe. At most one trace runs, a new one starts no sooner than
// 45 s of uptime after the previous start, and a trace's result is dropped
// when the atlas was stopped meanwhile.
//
// Main-thread only (the loop given at construction); only the trace itself
// runs in the background. The one datum both sides touch is a probe's
// cancel flag, under that probe's own lock.
class AtlasEgressRoute {
public:
    static constexpr double kRetrySpacingSeconds = 45;
    static constexpr int kTraceLimit = 30;

    struct Path {
        struct Point {
            std::string countryCode;
            double latitude = 0;
            double longitude = 0;
            std::string label;  // the IPv4 address text

            friend bool operator==(const Point&, const Point&) = default;
        };
        Point destination;
        std::vector<std::optional<Point>> hops;  // entry i for TTL i + 1; none: no answer or no location
        bool reached = false;

        friend bool operator==(const Path&, const Path&) = default;
    };

    // What the prober uses of the system; tests replace any part.
    struct Environment {
        // Traces to the address through the interface, asking `cancelled` before every TTL.
        std::function<std::optional<AtlasTrace::Result>(const std::string& address, const AtlasTrace::Interface&,
                                                        const AtlasTrace::CancelTest& cancelled)>
            trace;
        // The interface holding an IPv4 address (network order).
        std::function<std::optional<AtlasTrace::Interface>(std::uint32_t address, bool tunnelOnly)> match;
        // Runs a job off the main thread.
        std::function<void(std::function<void()>)> background;
        // The main loop: its uptime paces the traces and results come back to it.
        MainLoop* loop = nullptr;
    };

    // The real tracer on the utility queue and MainLoop::main().
    AtlasEgressRoute();
    explicit AtlasEgressRoute(Environment environment);
    ~AtlasEgressRoute();
    AtlasEgressRoute(const AtlasEgressRoute&) = delete;
    AtlasEgressRoute& operator=(const AtlasEgressRoute&) = delete;

    // The reply JSON text for one atlas read, or none without a snapshot
    // (which also stops the prober) or when the reply cannot be written. With
    // `trace` a new trace may start; without it a running trace and a shown
    // path are dropped. `tunnelOnly`: the probe's source must be held by a
    // "utun" interface.
    [[nodiscard]] std::optional<std::string> update(const std::optional<AtlasTrafficSnapshot>& snapshot, bool trace,
                                                    bool tunnelOnly);

    // Raises the generation, cancels a running trace and drops the path; the
    // 45 s spacing is kept.
    void stop();

    // Raised by one at every stop; the desktop host drops the answers of
    // reads that a stop overtook.
    [[nodiscard]] std::int64_t generation() const;
    [[nodiscard]] bool isTracing() const;
    [[nodiscard]] const std::optional<Path>& path() const;
    // Uptime in seconds before which no trace starts.
    [[nodiscard]] double nextAttempt() const;

private:
    struct Probe;
    struct State;

    void start(const AtlasTrafficSnapshot::Probe& probe, const AtlasTrace::Interface& uplink);
    static void applyResult(const std::shared_ptr<State>& state, const std::shared_ptr<Probe>& probe,
                            const AtlasTrafficSnapshot::Probe& target, const std::optional<AtlasTrace::Result>& result);

    std::shared_ptr<State> state_;
};

}  // namespace halvo
