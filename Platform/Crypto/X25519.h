#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "Platform/Crypto/CryptoError.h"
#include "Platform/Crypto/SecureBytes.h"
#include "Platform/Foundation/Expected.h"

namespace halvo {

// An X25519 public key in its 32-byte raw form (RFC 7748).
class X25519PublicKey {
public:
    static constexpr std::size_t kSize = 32;

    // Refuses any length other than 32 bytes (incorrectKeySize).
    [[nodiscard]] static Expected<X25519PublicKey, CryptoError> fromRaw(std::span<const std::uint8_t> raw);

    [[nodiscard]] const std::array<std::uint8_t, kSize>& rawRepresentation() const { return raw_; }

    friend bool operator==(const X25519PublicKey&, const X25519PublicKey&) = default;

private:
    explicit X25519PublicKey(const std::array<std::uint8_t, kSize>& raw) : raw_(raw) {}
    friend class X25519PrivateKey;
    std::array<std::uint8_t, kSize> raw_{};
};

// An X25519 private key in its 32-byte raw form, with its public key.
class X25519PrivateKey {
public:
    static constexpr std::size_t kSize = 32;

    // A new random key (randomFailed when the random source fails).
    [[nodiscard]] static Expected<X25519PrivateKey, CryptoError> generate();
    // Refuses any length other than 32 bytes (incorrectKeySize). The raw
    // form reads back unchanged.
    [[nodiscard]] static Expected<X25519PrivateKey, CryptoError> fromRaw(std::span<const std::uint8_t> raw);

    [[nodiscard]] std::span<const std::uint8_t> rawRepresentation() const { return raw_.bytes(); }
    [[nodiscard]] const X25519PublicKey& publicKey() const { return public_; }

    // The 32-byte shared secret with `peer`; keyAgreementFailed when the
    // agreement is refused (an all-zero result from a low-order peer key).
    [[nodiscard]] Expected<SecureBytes, CryptoError> sharedSecret(const X25519PublicKey& peer) const;

private:
    X25519PrivateKey(SecureBytes raw, X25519PublicKey pub) : raw_(std::move(raw)), public_(pub) {}
    SecureBytes raw_;
    X25519PublicKey public_;
};

}  // namespace halvo
