#pragma once

#include "App/Desktop/DesktopVpnControl.h"

namespace halvo {

// DesktopVpnControl over the process's VPN host (HalvoVpnHost::shared()),
// looked up at each call so that nothing is made before it is needed.
class VpnHostControl final : public DesktopVpnControl {
public:
    void disconnect(OutcomeCompletion completion) override;
    [[nodiscard]] bool atlasDirectAvailable() const override;
    void requestAtlasTraffic(TrafficCompletion completion) override;
    void stopAtlasTraffic() override;
};

}  // namespace halvo
