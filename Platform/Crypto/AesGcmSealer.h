#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "Platform/Crypto/AesGcm.h"
#include "Platform/Crypto/CryptoError.h"
#include "Platform/Crypto/SecureBytes.h"
#include "Platform/Foundation/Expected.h"

namespace halvo {

// AES-256-GCM sealing of many short messages under one key, writing the
// combined form (nonce || ciphertext || tag) straight into the caller's
// buffer. The bytes are exactly those of AesGcm::seal for the same key,
// nonce, plaintext and associated data; opening stays with AesGcm.
//
// One OpenSSL cipher context holds the key schedule for the sealer's
// lifetime, so a message costs only its nonce and the GCM passes; freeing
// the context wipes the key. Not safe for concurrent use.
class AesGcmSealer {
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kNonceSize = AesGcmSealedBox::kNonceSize;
    static constexpr std::size_t kOverhead = AesGcmSealedBox::kOverhead;
    // GCM's limit for one message: 2^36 - 32 bytes.
    static constexpr std::uint64_t kMaxPlaintextSize = (std::uint64_t{1} << 36) - 32;

    // incorrectKeySize unless the key holds 32 bytes.
    [[nodiscard]] static Expected<AesGcmSealer, CryptoError> withKey(const SymmetricKey& key);

    AesGcmSealer(AesGcmSealer&&) noexcept;
    AesGcmSealer& operator=(AesGcmSealer&&) noexcept;
    ~AesGcmSealer();

    // Seals `plaintext` under a fresh random nonce into `combined`, which
    // must hold exactly plaintext.size() + kOverhead bytes
    // (incorrectParameterSize otherwise, or for a plaintext over GCM's
    // limit; internalFailure for a plaintext or associated data over INT_MAX
    // bytes, which OpenSSL cannot take in one call). `plaintext` may be the
    // bytes at combined[kNonceSize...] to seal in place; it must not overlap
    // `combined` in any other way.
    [[nodiscard]] Expected<void, CryptoError> sealCombined(std::span<const std::uint8_t> plaintext,
                                                          std::span<const std::uint8_t> associatedData,
                                                          std::span<std::uint8_t> combined);
    // The same under the given nonce (known-answer tests; never reuse a nonce).
    [[nodiscard]] Expected<void, CryptoError> sealCombined(std::span<const std::uint8_t> plaintext,
                                                          std::span<const std::uint8_t> associatedData,
                                                          const std::array<std::uint8_t, kNonceSize>& nonce,
                                                          std::span<std::uint8_t> combined);

private:
    struct State;
    explicit AesGcmSealer(std::unique_ptr<State> state);
    [[nodiscard]] static bool sizesFit(std::size_t plaintextSize, std::size_t combinedSize);
    [[nodiscard]] bool sealWithNonceInPlace(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associatedData,
                              std::span<std::uint8_t> combined);
    std::unique_ptr<State> state_;
};

}  // namespace halvo
