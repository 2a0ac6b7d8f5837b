/*
 * Maps the login-item service's state onto the JSON status record and drives registration changes.
 * set() reads the state, acts on it, then reports a status read anew rather than one derived from
 * the request.
 */
#include "App/Desktop/DesktopAutostart.h"

#include "Platform/ServiceManagement/AppService.h"

namespace halvo {

nlohmann::json DesktopAutostart::status() const {
    const AppServiceStatus state = service_.status();
    return {{"supported", true},
            {"enabled", state == AppServiceStatus::enabled},
            {"requiresApproval", state == AppServiceStatus::requiresApproval}};
}

Expected<nlohmann::json, PlatformError> DesktopAutostart::set(bool enabled) {
    const AppServiceStatus state = service_.status();
    // requiresApproval counts as present, so switching off also unregisters an entry the user had
    // turned off.
    const bool present = state == AppServiceStatus::enabled || state == AppServiceStatus::requiresApproval;
    std::optional<PlatformError> error;
    if (enabled && state != AppServiceStatus::enabled) error = service_.registerService();
    if (!enabled && (present || service_.entry() == LoginItemEntry::stale)) error = service_.unregisterService();
    // When the service refuses, the status is not reread and the caller gets only the error.
    if (error) return Unexpected(std::move(*error));
    return status();
}

std::optional<PlatformError> DesktopAutostart::openSettings() { return service_.openSystemSettingsLoginItems(); }

}  // namespace halvo
