#pragma once

#include <optional>

#include "VpnCore/Engine/VpnFailure.h"
#include "VpnCore/Engine/VpnSnapshot.h"

namespace halvo {

// What connect and disconnect answer: no error on success, and the
// coordinator's snapshot at the moment the operation returned.
struct VpnOutcome {
    std::optional<VpnFailure> error;
    VpnSnapshot snapshot;
};

}  // namespace halvo
