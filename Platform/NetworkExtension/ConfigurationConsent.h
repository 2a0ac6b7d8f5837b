#pragma once

#include <functional>

#include "Platform/NetworkExtension/TunnelConfiguration.h"

namespace halvo {

// Decides whether the user lets this application add a new tunnel
// configuration. The store asks once per configuration, at its first save;
// later saves of the same configuration need no consent. The policy answers
// through `decide`, at once or later, from any thread; only the first answer
// counts.
using ConfigurationConsentPolicy =
    std::function<void(const TunnelConfiguration& configuration, std::function<void(bool granted)> decide)>;

// Consent given without asking (there is no system prompt to show).
[[nodiscard]] ConfigurationConsentPolicy grantingConsentPolicy();
// Every first save refused.
[[nodiscard]] ConfigurationConsentPolicy refusingConsentPolicy();

}  // namespace halvo
