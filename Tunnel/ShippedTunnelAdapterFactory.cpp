#include "Tunnel/TunnelAdapterFactory.h"
#include "Tunnel/UnavailableOpenVpnAdapter.h"

namespace halvo {

// Until the OpenVPN client adapter of this platform is part of the build,
// the shipped extension refuses every profile honestly.
OpenVpnAdapterFactory tunnelAdapterFactory() {
    return [] { return std::make_shared<UnavailableOpenVpnAdapter>(); };
}

}  // namespace halvo
