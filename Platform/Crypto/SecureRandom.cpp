/*
 * Wraps RAND_bytes for caller spans and for fresh vectors, and maps every failure to randomFailed.
 */
#include "Platform/Crypto/SecureRandom.h"

#include <openssl/rand.h>

#include <climits>

namespace halvo {

Expected<void, CryptoError> secureRandomFill(std::span<std::uint8_t> out) {
    // An empty span succeeds without calling OpenSSL. RAND_bytes takes an int length, so spans
    // over INT_MAX bytes are refused rather than truncated.
    if (out.empty()) return {};
    if (out.size() > static_cast<std::size_t>(INT_MAX)) return Unexpected(CryptoError::randomFailed);
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Unexpected(CryptoError::randomFailed);
    return {};
}

Expected<std::vector<std::uint8_t>, CryptoError> secureRandomBytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    // A count of 0 returns an empty vector through the empty-span case.
    if (auto filled = secureRandomFill(out); !filled) return Unexpected(filled.error());
    return out;
}

}  // namespace halvo
