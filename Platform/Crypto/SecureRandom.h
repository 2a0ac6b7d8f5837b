#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/Crypto/CryptoError.h"
#include "Platform/Foundation/Expected.h"

namespace halvo {

// Fills `out` from the system's cryptographically secure random source.
[[nodiscard]] Expected<void, CryptoError> secureRandomFill(std::span<std::uint8_t> out);
[[nodiscard]] Expected<std::vector<std::uint8_t>, CryptoError> secureRandomBytes(std::size_t count);

}  // namespace halvo
