#pragma once

#include <cstdint>
#include <span>

#include "Platform/Crypto/CryptoError.h"
#include "Platform/Crypto/SecureBytes.h"
#include "Platform/Foundation/Expected.h"

namespace halvo {

// PBKDF2 (RFC 8018) with HMAC-SHA256 as the pseudo-random function.
// internalFailure when the derivation reports failure.
[[nodiscard]] Expected<SymmetricKey, CryptoError> pbkdf2HmacSha256(std::span<const std::uint8_t> password,
                                                                  std::span<const std::uint8_t> salt,
                                                                  std::uint32_t iterations, std::size_t length);

}  // namespace halvo
