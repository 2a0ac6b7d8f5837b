#include "Platform/SystemExtensions/ServiceSystemExtensionManager.h"

namespace halvo {

InstalledSystemExtension inspectInstalledTunnelService(const SystemExtensionProperties& shipped,
                                                       const std::filesystem::path& root, uid_t user) {
    (void)shipped;
    (void)root;
    (void)user;
    return {};
}

}  // namespace halvo
