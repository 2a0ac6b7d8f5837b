/*
 * Two fixed consent policies that answer synchronously, inside the call, granting or refusing
 * every first save.
 */
#include "Platform/NetworkExtension/ConfigurationConsent.h"

namespace halvo {

ConfigurationConsentPolicy grantingConsentPolicy() {
    return [](const TunnelConfiguration&, std::function<void(bool)> decide) { decide(true); };
}

ConfigurationConsentPolicy refusingConsentPolicy() {
    return [](const TunnelConfiguration&, std::function<void(bool)> decide) { decide(false); };
}

}  // namespace halvo
