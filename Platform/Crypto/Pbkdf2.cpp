/*
 * Derives key bytes with PBKDF2-HMAC-SHA256 in one OpenSSL call, after checking that every count
 * fits the int that the call takes.
 */
#include "Platform/Crypto/Pbkdf2.h"

#include <openssl/evp.h>

#include <climits>

namespace halvo {

Expected<SymmetricKey, CryptoError> pbkdf2HmacSha256(std::span<const std::uint8_t> password,
                                                    std::span<const std::uint8_t> salt, std::uint32_t iterations,
                                                    std::size_t length) {
    // Every bad argument, including zero iterations or zero length, reports internalFailure rather
    // than a size error. Sizes above INT_MAX would not survive the int casts below.
    if (iterations == 0 || iterations > INT_MAX || length == 0 || length > INT_MAX ||
        password.size() > INT_MAX || salt.size() > INT_MAX)
        return Unexpected(CryptoError::internalFailure);
    // The buffer is allocated at the requested length and filled in place. On failure it is wiped
    // when out is dropped.
    SymmetricKey out(length);
    // A null pointer with length 0 is fine for OpenSSL; keep a valid one anyway.
    static const std::uint8_t kEmpty = 0;
    const char* pass = password.empty() ? reinterpret_cast<const char*>(&kEmpty)
                                        : reinterpret_cast<const char*>(password.data());
    const unsigned char* saltBytes = salt.empty() ? &kEmpty : salt.data();
    if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), saltBytes, static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length),
                          out.mutableBytes().data()) != 1)
        return Unexpected(CryptoError::internalFailure);
    return out;
}

}  // namespace halvo
