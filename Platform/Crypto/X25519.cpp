/*
 * Builds X25519 keys from raw bytes and derives shared secrets through OpenSSL's EVP_PKEY
 * interface. A private key is validated by loading it into OpenSSL once, which also yields its
 * public key. The raw bytes are then kept in SecureBytes and reloaded on each sharedSecret call,
 * so no OpenSSL key object outlives a call.
 */
#include "Platform/Crypto/X25519.h"

#include <algorithm>

#include "Platform/Crypto/OpenSslHandles.h"
#include "Platform/Crypto/SecureRandom.h"

namespace halvo {

Expected<X25519PublicKey, CryptoError> X25519PublicKey::fromRaw(std::span<const std::uint8_t> raw) {
    // Any 32 bytes are accepted here. A peer key is only tested when sharedSecret derives with it.
    if (raw.size() != kSize) return Unexpected(CryptoError::incorrectKeySize);
    std::array<std::uint8_t, kSize> bytes{};
    std::copy(raw.begin(), raw.end(), bytes.begin());
    return X25519PublicKey(bytes);
}

Expected<X25519PrivateKey, CryptoError> X25519PrivateKey::generate() {
    // The random bytes sit in SecureBytes, so they are wiped after fromRaw has copied them.
    SecureBytes raw(kSize);
    if (auto filled = secureRandomFill(raw.mutableBytes()); !filled) return Unexpected(filled.error());
    return fromRaw(raw.bytes());
}

Expected<X25519PrivateKey, CryptoError> X25519PrivateKey::fromRaw(std::span<const std::uint8_t> raw) {
    if (raw.size() != kSize) return Unexpected(CryptoError::incorrectKeySize);
    openssl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
    if (!key) return Unexpected(CryptoError::internalFailure);
    std::array<std::uint8_t, kSize> pub{};
    std::size_t len = pub.size();
    // len goes in as the buffer size and comes back as the written size. Any result other than 32
    // is treated as failure.
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != kSize)
        return Unexpected(CryptoError::internalFailure);
    return X25519PrivateKey(SecureBytes(raw), X25519PublicKey(pub));
}

Expected<SecureBytes, CryptoError> X25519PrivateKey::sharedSecret(const X25519PublicKey& peer) const {
    openssl::Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw_.data(), raw_.size()));
    openssl::Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.rawRepresentation().data(),
                                                    X25519PublicKey::kSize));
    if (!own || !other) return Unexpected(CryptoError::internalFailure);
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    if (!ctx) return Unexpected(CryptoError::internalFailure);
    SecureBytes secret(kSize);
    std::size_t len = secret.size();
    // A failure in any derive step, including a refused all-zero result, maps to
    // keyAgreementFailed. Only failures to create the objects map to internalFailure, and secret
    // is wiped on both paths.
    if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.mutableBytes().data(), &len) != 1 || len != kSize)
        return Unexpected(CryptoError::keyAgreementFailed);
    return secret;
}

}  // namespace halvo
