#pragma once

// Failures of applying a session's network settings to the machine. They
// reach the provider as the answer to its settings request, so their
// descriptions are written for a person.

#include <cstdint>
#include <string>

#include "Platform/Foundation/PlatformError.h"

namespace halvo {

inline constexpr const char* kTunnelSettingsErrorDomain = "HalvoVpnSystemTunnel";

enum TunnelSettingsErrorCode : std::int64_t {
    kTunnelSettingsInvalid = 1,           // a field of the request cannot be used (named in the description)
    kTunnelSettingsNoDevice = 2,          // the session has no tunnel device (or it is gone)
    kTunnelSettingsSystemUnavailable = 3, // the kernel's routing interface could not be opened
    kTunnelSettingsLinkFailed = 4,        // MTU or bringing the device up
    kTunnelSettingsAddressFailed = 5,     // an address could not be set
    kTunnelSettingsRouteFailed = 6,       // a route could not be set or looked up
    kTunnelSettingsDnsFailed = 7,         // the resolver configuration could not be changed
    kTunnelSettingsTeardownIncomplete = 8 // something could not be removed again
};

[[nodiscard]] inline PlatformError tunnelSettingsError(TunnelSettingsErrorCode code, std::string description) {
    return PlatformError{kTunnelSettingsErrorDomain, code, std::move(description)};
}

}  // namespace halvo
