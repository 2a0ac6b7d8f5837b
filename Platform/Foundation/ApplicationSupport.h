#pragma once

#include <filesystem>
#include <optional>

namespace halvo {

// The user's application-data folder: $XDG_DATA_HOME, else
// $HOME/.local/share; nullopt when neither is set. Following the XDG base
// directory rules, an empty or relative $XDG_DATA_HOME counts as unset, and
// so does an empty $HOME. The folder is not created here.
[[nodiscard]] std::optional<std::filesystem::path> applicationSupportDirectory();

}  // namespace halvo
