#pragma once

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Expected.h"
#include "Platform/Foundation/PlatformError.h"

namespace halvo {

class AppService;

// Launch at login through the application's login item, as the script sees
// it: {"supported": true, "enabled": …, "requiresApproval": …}. Main thread.
class DesktopAutostart {
public:
    explicit DesktopAutostart(AppService& service) : service_(service) {}

    [[nodiscard]] nlohmann::json status() const;
    // Registers or unregisters only when the state asks for it (an entry that
    // waits for the user's approval counts as on), then answers the status
    // read anew; the service's error when it refuses.
    [[nodiscard]] Expected<nlohmann::json, PlatformError> set(bool enabled);
    // Asks for the login-items settings; nothing is awaited.
    void openSettings();

private:
    AppService& service_;
};

}  // namespace halvo
