/*
 * Refuses every configuration with an OpenVPN configuration failure that says this build carries
 * no OpenVPN client.
 */
#include "Tunnel/UnavailableOpenVpnAdapter.h"

namespace halvo {

Result<OpenVpnAdapterEvaluation, OpenVpnAdapterError> UnavailableOpenVpnAdapter::apply(
    const OpenVpnAdapterConfiguration&) {
    return failure(OpenVpnAdapterError::make(kOpenVpnConfigurationFailure, false,
                                             "This build of the tunnel carries no OpenVPN client."));
}

}  // namespace halvo
