#pragma once

#include <ostream>

#include "Platform/Foundation/PlatformError.h"

namespace halvo {

// Failed expectations show an error's text rather than its bytes.
inline void PrintTo(const PlatformError& e, std::ostream* out) { *out << e.domain << " " << e.code << ": " << e.description; }

}  // namespace halvo
