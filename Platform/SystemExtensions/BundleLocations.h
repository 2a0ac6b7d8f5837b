#pragma once

// Where the pieces of an application bundle live, and opening a bundle that
// must exist. A bundle directory holds Info.json and Resources/; an
// application bundle may also ship:
//   Contents/Library/SystemExtensions/<identifier>.systemextension/   system extensions
//   PlugIns/<name>.appex/                                             application plug-ins

#include <filesystem>
#include <optional>
#include <string_view>

#include "Platform/Foundation/Bundle.h"

namespace halvo {

// <bundle>/Contents/Library/SystemExtensions/<identifier>.systemextension
[[nodiscard]] std::filesystem::path systemExtensionPath(const Bundle& bundle, std::string_view identifier);

// <bundle>/PlugIns, or nullopt when the bundle's own path is no directory (a
// bundle that is not there has no plug-ins location).
[[nodiscard]] std::optional<std::filesystem::path> builtInPlugInsPath(const Bundle& bundle);

// The bundle at `path` when that is a directory; nullopt otherwise.
[[nodiscard]] std::optional<Bundle> openBundle(const std::filesystem::path& path);

}  // namespace halvo
