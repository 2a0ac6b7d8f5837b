/*
 * Supplies the production DesktopAtlasProbes. Each virtual forwards straight to the matching
 * static atlas tool, and background jobs go to the utility background queue. system() makes a
 * fresh instance on each call, so callers that want one shared set of probes keep the pointer it
 * returns.
 */
#include "App/Desktop/DesktopAtlasProbes.h"

#include "App/AtlasExplorer/HalvoLatencyProbe.h"
#include "Platform/Runtime/BackgroundQueue.h"

namespace halvo {

namespace {

class SystemAtlasProbes final : public DesktopAtlasProbes {
public:
    std::optional<AtlasTrace::Interface> uplink(std::string_view address) override {
        return AtlasTrace::uplink(address);
    }
    std::optional<AtlasTrace::Result> trace(const std::string& address, const AtlasTrace::Interface& uplink,
                                            int limit) override {
        return AtlasTrace::measure(address, uplink, limit);
    }
    std::optional<double> latency(const std::string& address) override { return HalvoLatencyProbe::sample(address); }
    std::optional<AtlasDirectTraffic::Sample> directSample() override { return AtlasDirectTraffic::sample(); }
    // The job is moved into the queue. The action table relies on this to keep the blocking trace,
    // latency and direct sampling off the main thread.
    void background(std::function<void()> job) override { BackgroundQueue::utility().async(std::move(job)); }
};

}  // namespace

std::shared_ptr<DesktopAtlasProbes> DesktopAtlasProbes::system() { return std::make_shared<SystemAtlasProbes>(); }

}  // namespace halvo
