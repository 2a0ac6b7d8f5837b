#pragma once

#include <string>

namespace halvo {

// A new random (version 4) UUID in its canonical text form: upper-case
// hexadecimal in groups 8-4-4-4-12, e.g. "0B5F6C3E-9A1D-4E27-8C40-2F1B7D9A3E65".
[[nodiscard]] std::string makeUuidString();

}  // namespace halvo
