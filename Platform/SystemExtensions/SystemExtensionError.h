#pragma once

#include <string>

#include "Platform/Foundation/PlatformError.h"

namespace halvo {

// Failures of the system-extension service.
inline constexpr const char* kSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";

enum class SystemExtensionErrorCode : int {
    unknown = 1,
    extensionNotFound = 4,           // nothing with that identifier where the extension must ship
    extensionMissingIdentifier = 5,  // the shipped extension has no bundle identifier
    forbiddenBySystemPolicy = 10,    // the approval policy does not allow extensions
    requestCanceled = 11,            // the delegate declined to replace the active extension
    authorizationRequired = 13,      // the user refused the approval
    unsupported = 14,                // this machine cannot run system extensions (no systemd as init)
    // Our own causes beyond the platform's, so a diagnostics code tells them apart:
    approvalUnavailable = 15,  // nobody can be asked to approve: no pkexec, no polkit authority or agent
    installFailed = 16,        // the approved installer failed (its own line says why) or could not run
    serviceNotAnswering = 17,  // installed, but the service does not answer on its socket
};

[[nodiscard]] inline PlatformError systemExtensionError(SystemExtensionErrorCode code, std::string description) {
    return PlatformError{kSystemExtensionErrorDomain, static_cast<int>(code), std::move(description)};
}

}  // namespace halvo
