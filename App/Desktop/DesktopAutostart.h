#pragma once

#include <optional>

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
    // Switched on: registers unless our entry is already on; an entry the
    // user switched off is switched on again (the request is the user's
    // approval on this platform) and a stale one (another executable's) is
    // rewritten for this one. Switched off: removes our entry, switched on
    // or off, and a stale one, which would still start something at login.
    // Then answers the status read anew; the service's error when it refuses.
    [[nodiscard]] Expected<nlohmann::json, PlatformError> set(bool enabled);
    // Opens the startup-applications settings; the error when nothing
    // could be opened. Nothing is awaited.
    [[nodiscard]] std::optional<PlatformError> openSettings();

private:
    AppService& service_;
};

}  // namespace halvo
