#pragma once

// Runs one of the system's DNS tools (resolvectl, resolvconf) to its end:
// a clean environment, `input` on its standard input, killed when it takes
// longer than `timeout`. Any failure is kTunnelSettingsDnsFailed, named by
// `shown` (e.g. "resolvectl dns"). Blocks the calling thread.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/PlatformError.h"

namespace halvo {

[[nodiscard]] std::optional<PlatformError> runDnsTool(const std::string& program, const std::vector<std::string>& arguments,
                                                      const std::string& input, std::chrono::milliseconds timeout,
                                                      const std::string& shown);

}  // namespace halvo
