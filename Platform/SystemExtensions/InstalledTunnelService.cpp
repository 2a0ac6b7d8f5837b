/*
 * Builds an InstalledSystemExtension from what TunnelServiceInstallation::inspect finds under
 * root. The extension counts as enabled only when the units, the socket and the group are all
 * present, and a missing short version string becomes empty.
 */
#include "Platform/SystemExtensions/ServiceSystemExtensionManager.h"
#include "Platform/SystemExtensions/TunnelServiceInstallation.h"

namespace halvo {

InstalledSystemExtension inspectInstalledTunnelService(const SystemExtensionProperties& shipped,
                                                       const std::filesystem::path& root, uid_t user) {
    InstalledSystemExtension installed;
    auto found = TunnelServiceInstallation::inspect(root, shipped.bundleIdentifier);
    // Unreadable account files: nothing can be vouched for, so the
    // administrator is asked again.
    if (!found) return installed;
    installed.bundleVersion = found->bundleVersion();
    installed.bundleShortVersionString = found->bundleShortVersionString().value_or("");
    installed.enabled = found->unitsInstalled() && found->socketEnabled() && found->groupExists();
    // Root, uid 0, may always use it; any other user only as a member of the group.
    installed.userMayUse = user == 0 || found->isGroupMember(user);
    return installed;
}

}  // namespace halvo
