/*
 * Builds paths inside an application bundle and opens bundles. The existence checks use the
 * non-throwing std::filesystem overloads: a missing path, or an error while checking, yields
 * nullopt. systemExtensionPath only joins path parts and checks nothing.
 */
#include "Platform/SystemExtensions/BundleLocations.h"

#include <string>
#include <system_error>

namespace halvo {

std::filesystem::path systemExtensionPath(const Bundle& bundle, std::string_view identifier) {
    return bundle.bundlePath() / "Contents" / "Library" / "SystemExtensions" /
           (std::string(identifier) + ".systemextension");
}

std::optional<std::filesystem::path> builtInPlugInsPath(const Bundle& bundle) {
    std::error_code error;
    if (!std::filesystem::is_directory(bundle.bundlePath(), error)) return std::nullopt;
    return bundle.bundlePath() / "PlugIns";
}

std::optional<Bundle> openBundle(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) return std::nullopt;
    return Bundle(path);
}

}  // namespace halvo
