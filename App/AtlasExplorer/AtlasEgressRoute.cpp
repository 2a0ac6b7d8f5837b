/*
 * Traces the route to the traffic snapshot's probe address on a background queue and adds the
 * result to a JSON reply alongside the snapshot's destinations. update takes each snapshot on the
 * main loop and either starts a trace, once tracing is wanted and the retry time has passed, or
 * stops one. State sits behind a shared pointer so the background job can hold it weakly. Each
 * trace carries a Probe whose cancel flag both threads read. Results come back through the loop
 * and are dropped if the trace was stopped or replaced.
 */
#include "App/AtlasExplorer/AtlasEgressRoute.h"
#include "App/AtlasExplorer/IcmpEcho.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>
#include <mutex>

#include "Platform/Runtime/BackgroundQueue.h"
#include "Platform/Runtime/MainLoop.h"

namespace halvo {

// The main thread sets the flag and the background trace polls it as its cancel test, hence the
// mutex.
struct AtlasEgressRoute::Probe {
    std::mutex lock;
    bool cancelled = false;  // guarded by lock

    void cancel() {
        std::lock_guard guard(lock);
        cancelled = true;
    }
    bool isCancelled() {
        std::lock_guard guard(lock);
        return cancelled;
    }
};

struct AtlasEgressRoute::State {
    Environment environment;
    // Raised on every stop, even when nothing was running.
    std::int64_t generation = 0;
    std::shared_ptr<Probe> probe;
    std::optional<Path> path;
    // Loop uptime before which no new trace starts.
    double nextAttempt = 0;
};

namespace {

nlohmann::ordered_json pointJSON(const AtlasEgressRoute::Path::Point& point) {
    nlohmann::ordered_json out;
    out["countryCode"] = point.countryCode;
    out["latitude"] = point.latitude;
    out["longitude"] = point.longitude;
    out["label"] = point.label;
    return out;
}

nlohmann::ordered_json pathJSON(const AtlasEgressRoute::Path& path) {
    nlohmann::ordered_json hops = nlohmann::ordered_json::array();
    // A hop with no known place becomes null, so positions in the list still match the trace.
    for (const auto& hop : path.hops) hops.push_back(hop ? pointJSON(*hop) : nlohmann::ordered_json());
    nlohmann::ordered_json out;
    out["destination"] = pointJSON(path.destination);
    out["hops"] = std::move(hops);
    out["reached"] = path.reached;
    return out;
}

// A JSON number must be finite; the writer would otherwise put null in its place.
bool allNumbersFinite(const nlohmann::ordered_json& value) {
    // Only floating values such as coordinates can be NaN or infinite. One such value anywhere
    // rejects the whole reply.
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value)
            if (!allNumbersFinite(item)) return false;
    }
    return true;
}

std::optional<std::string> replyText(const AtlasTrafficSnapshot& snapshot,
                                     const std::optional<AtlasEgressRoute::Path>& path) {
    nlohmann::ordered_json traffic = nlohmann::ordered_json::array();
    if (snapshot.destinations)
        for (const auto& destination : *snapshot.destinations) traffic.push_back(destination.toJSON());
    nlohmann::ordered_json reply;
    reply["traffic"] = std::move(traffic);
    if (path) reply["egress"] = pathJSON(*path);
    reply["unlocatedPackets"] = snapshot.unlocatedPackets;
    reply["activity"] = snapshot.activity.toJSON();
    if (!allNumbersFinite(reply)) return std::nullopt;
    try {
        return reply.dump();  // strict: text that is not UTF-8 fails the reply
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

using icmp::parseDottedIpv4;

AtlasEgressRoute::Environment systemEnvironment() {
    AtlasEgressRoute::Environment environment;
    environment.trace = [](const std::string& address, const AtlasTrace::Interface& uplink,
                           const AtlasTrace::CancelTest& cancelled) {
        return AtlasTrace::measure(address, uplink, AtlasEgressRoute::kTraceLimit, cancelled);
    };
    environment.match = [](std::uint32_t address, bool tunnelOnly) {
        return AtlasTrace::Interface::match(address, tunnelOnly);
    };
    environment.background = [](std::function<void()> job) { BackgroundQueue::utility().async(std::move(job)); };
    environment.loop = &MainLoop::main();
    return environment;
}

}  // namespace

AtlasEgressRoute::AtlasEgressRoute() : AtlasEgressRoute(systemEnvironment()) {}

AtlasEgressRoute::AtlasEgressRoute(Environment environment) : state_(std::make_shared<State>()) {
    if (!environment.loop) environment.loop = &MainLoop::main();
    state_->environment = std::move(environment);
}

AtlasEgressRoute::~AtlasEgressRoute() {
    // A trace still running has nothing left to report to.
    if (state_->probe) state_->probe->cancel();
}

std::int64_t AtlasEgressRoute::generation() const { return state_->generation; }
bool AtlasEgressRoute::isTracing() const { return state_->probe != nullptr; }
const std::optional<AtlasEgressRoute::Path>& AtlasEgressRoute::path() const { return state_->path; }
double AtlasEgressRoute::nextAttempt() const { return state_->nextAttempt; }

std::optional<std::string> AtlasEgressRoute::update(const std::optional<AtlasTrafficSnapshot>& snapshot, bool trace,
                                                    bool tunnelOnly) {
    if (!snapshot) {
        stop();
        return std::nullopt;
    }
    State& s = *state_;
    const double now = s.environment.loop->uptimeSeconds();
    if (trace) {
        // All of these are needed to start: the retry time has been reached, no trace is running,
        // the snapshot has a probe, the source parses as dotted IPv4, and an uplink matches it.
        // Otherwise the last path keeps being reported.
        if (now >= s.nextAttempt && !s.probe && snapshot->probe) {
            if (const auto source = parseDottedIpv4(snapshot->probe->source)) {
                if (const auto uplink = s.environment.match(*source, tunnelOnly)) start(*snapshot->probe, *uplink);
            }
        }
    } else if (s.probe || s.path) {
        // Turning tracing off drops the running trace and the shown path, so the reply then has no
        // egress.
        stop();
    }
    return replyText(*snapshot, s.path);
}

void AtlasEgressRoute::stop() {
    State& s = *state_;
    ++s.generation;
    if (s.probe) s.probe->cancel();
    s.probe.reset();
    s.path.reset();
}

void AtlasEgressRoute::start(const AtlasTrafficSnapshot::Probe& target, const AtlasTrace::Interface& uplink) {
    State& s = *state_;
    auto probe = std::make_shared<Probe>();
    s.probe = probe;
    // The retry time is set at the start, so the next attempt waits kRetrySpacingSeconds whether
    // this trace succeeds, fails or is cancelled.
    s.nextAttempt = s.environment.loop->uptimeSeconds() + kRetrySpacingSeconds;
    // Cleared so that an old route is not shown while the new one is traced.
    s.path.reset();

    // The job holds the prober's state weakly and the probe strongly.
    std::weak_ptr<State> weak = state_;
    // Copied out so the background job never reads State directly.
    auto trace = s.environment.trace;
    // The trace may outlast the loop (the application quits meanwhile): its
    // result then has nowhere to go and is dropped.
    const LoopHandle loop = s.environment.loop->handle();
    s.environment.background([weak, probe, target, uplink, trace, loop] {
        auto result = trace(target.address, uplink, [probe] { return probe->isCancelled(); });
        loop.post([weak, probe, target, result = std::move(result)] {
            if (auto state = weak.lock()) applyResult(state, probe, target, result);
        });
    });
}

void AtlasEgressRoute::applyResult(const std::shared_ptr<State>& state, const std::shared_ptr<Probe>& probe,
                                   const AtlasTrafficSnapshot::Probe& target,
                                   const std::optional<AtlasTrace::Result>& result) {
    if (state->probe != probe) return;  // stopped, or a later trace began
    if (probe->isCancelled()) return;
    // Clearing the probe ends isTracing even when there is no result. In that case the path stays
    // empty until a later trace.
    state->probe.reset();
    if (!result) return;

    const std::size_t total = result->hops.size();
    // When the trace reached its target, the last hop is the destination itself and is left out.
    // Five hops reached gives four routers, five not reached gives five, and zero reached gives
    // zero without underflow.
    const std::size_t routers = result->reached ? (total == 0 ? 0 : total - 1) : total;
    Path path;
    path.reached = result->reached;
    for (std::size_t i = 0; i < routers; ++i) {
        const auto& hop = result->hops[i];
        if (hop.address && hop.location)
            path.hops.emplace_back(
                Path::Point{hop.location->countryCode, hop.location->latitude, hop.location->longitude, *hop.address});
        else
            path.hops.emplace_back(std::nullopt);
    }
    // The destination point comes from the snapshot's probe, not from the trace.
    path.destination =
        Path::Point{target.location.countryCode, target.location.latitude, target.location.longitude, target.address};
    state->path = std::move(path);
}

}  // namespace halvo
