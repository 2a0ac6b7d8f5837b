#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "App/AtlasExplorer/AtlasDirectTraffic.h"
#include "App/AtlasExplorer/AtlasTrace.h"

namespace halvo {

// The blocking atlas tools the desktop action table runs, and where it runs
// them. `uplink` is asked on the main thread; the others block and are only
// called from jobs given to `background`.
class DesktopAtlasProbes {
public:
    virtual ~DesktopAtlasProbes() = default;

    [[nodiscard]] virtual std::optional<AtlasTrace::Interface> uplink(std::string_view address) = 0;
    [[nodiscard]] virtual std::optional<AtlasTrace::Result> trace(const std::string& address,
                                                                  const AtlasTrace::Interface& uplink, int limit) = 0;
    [[nodiscard]] virtual std::optional<double> latency(const std::string& address) = 0;
    [[nodiscard]] virtual std::optional<AtlasDirectTraffic::Sample> directSample() = 0;
    // Runs `job` off the main thread, at utility priority.
    virtual void background(std::function<void()> job) = 0;

    // The real tools on BackgroundQueue::utility().
    [[nodiscard]] static std::shared_ptr<DesktopAtlasProbes> system();
};

}  // namespace halvo
