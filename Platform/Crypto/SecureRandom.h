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

// The same source for small values drawn very often (nonces): served from a
// per-thread buffer of generator output refilled 4 KiB at a time, which
// spares the generator's per-call cost (in OpenSSL 3 a getpid system call
// and a parameter lookup each time). A forked child never reuses bytes its
// parent had buffered. Requests over 256 bytes go to secureRandomFill().
// Not for long-term keys: buffered bytes wait in memory until used.
[[nodiscard]] Expected<void, CryptoError> secureRandomFillBuffered(std::span<std::uint8_t> out);

}  // namespace halvo
