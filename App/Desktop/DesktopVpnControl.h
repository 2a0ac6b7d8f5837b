#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace halvo {

// What the desktop shell uses of VPN control: the disconnect that closing and
// quitting wait for, and the tunnel's side of atlas recording. Main thread;
// completions are called on the main thread.
class DesktopVpnControl {
public:
    using OutcomeCompletion = std::function<void(const nlohmann::json& outcome)>;
    using TrafficCompletion = std::function<void(std::optional<std::string> bytes)>;

    virtual ~DesktopVpnControl() = default;

    // Disconnects and answers the outcome dictionary {"status", "errorCode"}.
    virtual void disconnect(OutcomeCompletion completion) = 0;
    // No tunnel is configured, or it is down: direct sampling may run.
    [[nodiscard]] virtual bool atlasDirectAvailable() const = 0;
    // The tunnel's traffic snapshot JSON of the interval since the last
    // request, or none (no connected tunnel, no answer).
    virtual void requestAtlasTraffic(TrafficCompletion completion) = 0;
    // Ends the tunnel's atlas recording.
    virtual void stopAtlasTraffic() = 0;
};

}  // namespace halvo
