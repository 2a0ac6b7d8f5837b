#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "VpnCore/Engine/VpnFailure.h"
#include "VpnCore/Engine/VpnPhase.h"

namespace halvo {

// The published VPN status. Equal only when all four fields are equal,
// the revision included.
struct VpnSnapshot {
    // Status changes published so far; 0 before the first.
    std::int64_t revision = 0;
    VpnPhase state = VpnPhase::disconnected;
    std::optional<std::string> serverID;
    std::optional<VpnFailure> failure;

    friend bool operator==(const VpnSnapshot&, const VpnSnapshot&) = default;
};

}  // namespace halvo
