#pragma once

#include <optional>
#include <string>

#include "Platform/WebKit/WebKitGtkWebView.h"

namespace halvo::testing {

// Why tests that draw pages with the real engine cannot run here, or none.
[[nodiscard]] inline std::optional<std::string> webEngineUnavailable() {
    if (!webEngineAvailable())
        return "needs a display for WebKitGTK: set DISPLAY or run under Xvfb (scripts/test.sh starts one)";
    return std::nullopt;
}

}  // namespace halvo::testing
