#pragma once

#include <filesystem>
#include <optional>

namespace halvo {

// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config
// (HOME falling back to the password database); nullopt when none is known.
// Following the XDG base directory rules, an empty or relative
// $XDG_CONFIG_HOME counts as unset. The folder is not created here.
[[nodiscard]] std::optional<std::filesystem::path> userConfigDirectory();

}  // namespace halvo
