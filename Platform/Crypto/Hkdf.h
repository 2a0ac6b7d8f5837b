#pragma once

#include <cstdint>
#include <span>

#include "Platform/Crypto/CryptoError.h"
#include "Platform/Crypto/SecureBytes.h"
#include "Platform/Foundation/Expected.h"

namespace halvo {

// HKDF-SHA256 (RFC 5869): extract with `salt`, expand with `info` to
// `length` bytes (at most 255 * 32).
[[nodiscard]] Expected<SymmetricKey, CryptoError> hkdfSha256(std::span<const std::uint8_t> inputKey,
                                                            std::span<const std::uint8_t> salt,
                                                            std::span<const std::uint8_t> info, std::size_t length);

}  // namespace halvo
