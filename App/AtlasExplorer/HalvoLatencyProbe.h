#pragma once

#include <optional>
#include <string_view>

#include "App/AtlasExplorer/LatencyProbe.h"

namespace halvo {

// The latency probe as the script side knows it, by the name
// "HalvoLatencyProbe" with the one class method `sample`: the echo time in
// milliseconds, or none (the script's nil). Blocks like LatencyProbe::measure.
class HalvoLatencyProbe {
public:
    static constexpr std::string_view kRegisteredName = "HalvoLatencyProbe";

    [[nodiscard]] static std::optional<double> sample(std::string_view address) {
        return LatencyProbe::measure(address);
    }
};

}  // namespace halvo
