/*
 * Derives key bytes with HKDF-SHA256 through OpenSSL's fetched KDF interface. The length is
 * checked first, then the HKDF implementation and a context are fetched. Digest, key, salt and
 * info go in as one parameter list to a single derive call, which fills a new SymmetricKey.
 */
#include "Platform/Crypto/Hkdf.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "Platform/Crypto/OpenSslHandles.h"

namespace halvo {

Expected<SymmetricKey, CryptoError> hkdfSha256(std::span<const std::uint8_t> inputKey,
                                              std::span<const std::uint8_t> salt,
                                              std::span<const std::uint8_t> info, std::size_t length) {
    // The expand step yields at most 255 blocks of the 32-byte SHA-256 output, so 8160 bytes is
    // the largest length. Zero is also refused.
    if (length == 0 || length > 255 * 32) return Unexpected(CryptoError::incorrectParameterSize);
    openssl::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return Unexpected(CryptoError::internalFailure);
    openssl::KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return Unexpected(CryptoError::internalFailure);

    // OpenSSL takes non-const pointers in its parameter array but only reads them.
    char digest[] = "SHA256";
    auto* ikm = const_cast<std::uint8_t*>(inputKey.data());
    auto* saltBytes = const_cast<std::uint8_t*>(salt.data());
    auto* infoBytes = const_cast<std::uint8_t*>(info.data());
    // A size of 0 for the digest string lets OpenSSL take its length from the terminating NUL.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm, inputKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltBytes, salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoBytes, info.size()),
        OSSL_PARAM_construct_end(),
    };
    // The output is a SymmetricKey, so the derived bytes are wiped when it is dropped, including
    // on the failure return below.
    SymmetricKey out(length);
    if (EVP_KDF_derive(ctx.get(), out.mutableBytes().data(), out.size(), params) != 1)
        return Unexpected(CryptoError::internalFailure);
    return out;
}

}  // namespace halvo
