#pragma once

#include <cstdint>
#include <string>

namespace halvo {

// An error as the platform reports it: a domain, an integer code and a
// human-readable description.
struct PlatformError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

// The domain the platform's own framework errors use (3072 is "cancelled by
// the user", as returned when consent to a configuration is refused).
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";

}  // namespace halvo
