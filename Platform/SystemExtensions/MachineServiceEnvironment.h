#pragma once

// The real machine behind ServiceSystemExtensionManager: systemd's run
// folder, /usr/bin/pkexec, the installed units and group (TunnelService
// installation query), and helper programs run as children watched by the
// main loop.

#include "Platform/SystemExtensions/ServiceSystemExtensionManager.h"

namespace halvo {

[[nodiscard]] ServiceSystemExtensionManager::Environment machineServiceEnvironment(MainLoop& loop);

}  // namespace halvo
