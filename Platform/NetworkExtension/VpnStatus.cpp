/*
 * Gives each VpnStatus a fixed lowercase name for logs and messages.
 */
#include "Platform/NetworkExtension/VpnStatus.h"

namespace halvo {

std::string_view vpnStatusName(VpnStatus status) {
    switch (status) {
        case VpnStatus::invalid: return "invalid";
        case VpnStatus::disconnected: return "disconnected";
        case VpnStatus::connecting: return "connecting";
        case VpnStatus::connected: return "connected";
        case VpnStatus::reasserting: return "reasserting";
        case VpnStatus::disconnecting: return "disconnecting";
        case VpnStatus::failed: return "failed";
    }
    // Reached by values outside the named ones, such as a newer service's status.
    return "unknown";
}

}  // namespace halvo
