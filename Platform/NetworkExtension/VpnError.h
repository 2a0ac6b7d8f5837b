#pragma once

#include <string>

#include "Platform/Foundation/PlatformError.h"

namespace halvo {

// Errors of the tunnel configuration service and of tunnel sessions.
inline constexpr const char* kVpnErrorDomain = "NEVPNErrorDomain";

enum class VpnErrorCode : int {
    configurationInvalid = 1,        // unknown, unsaved or malformed configuration; bad start options
    configurationDisabled = 2,       // a start of a configuration that is not enabled
    connectionFailed = 3,            // the tunnel service could not be reached or refused
    configurationStale = 4,          // the configuration changed or vanished meanwhile
    configurationReadWriteFailed = 5,  // the store could not be read or written
    configurationUnknown = 6,
};

[[nodiscard]] inline PlatformError vpnError(VpnErrorCode code, std::string description) {
    return PlatformError{kVpnErrorDomain, static_cast<int>(code), std::move(description)};
}

// The refusal of the user's consent to add a configuration ("cancelled by
// the user").
inline constexpr int kCocoaUserCancelledCode = 3072;

[[nodiscard]] inline PlatformError userCancelledError() {
    return PlatformError{kCocoaErrorDomain, kCocoaUserCancelledCode, "The operation was cancelled."};
}

}  // namespace halvo
