#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/Crypto/CryptoError.h"
#include "Platform/Foundation/Expected.h"

namespace halvo {

// Fills `out` from OpenSSL's random generator, which keeps one generator
// per thread and reseeds after fork(), so it also serves values drawn very
// often (nonces) from any thread and from a forked child.
[[nodiscard]] Expected<void, CryptoError> secureRandomFill(std::span<std::uint8_t> out);
[[nodiscard]] Expected<std::vector<std::uint8_t>, CryptoError> secureRandomBytes(std::size_t count);

}  // namespace halvo
