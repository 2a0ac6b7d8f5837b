#pragma once

#include "Platform/OpenVpnAdapter/OpenVpnAdapter.h"

namespace halvo {

// The OpenVPN client adapter the extension program runs its sessions with.
// Chosen when the program is linked, never at run time: the shipped
// program links ShippedTunnelAdapterFactory.cpp, test builds link their own
// definition (a scripted adapter).
[[nodiscard]] OpenVpnAdapterFactory tunnelAdapterFactory();

}  // namespace halvo
