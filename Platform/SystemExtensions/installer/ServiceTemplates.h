#pragma once

// The units and the polkit action the installer writes, built into the
// installer from its own sources, never taken from the bundle it installs
// from. The service unit names the program as kExecutablePlaceholder; the
// action names helperPath().

#include <string_view>

namespace halvo::tunnelservice {

[[nodiscard]] std::string_view socketUnitTemplate();
[[nodiscard]] std::string_view serviceUnitTemplate();
[[nodiscard]] std::string_view policyTemplate();

}  // namespace halvo::tunnelservice
