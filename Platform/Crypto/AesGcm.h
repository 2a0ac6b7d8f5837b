#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/Crypto/CryptoError.h"
#include "Platform/Crypto/SecureBytes.h"
#include "Platform/Foundation/Expected.h"

namespace halvo {

// The result of AES-GCM sealing: nonce, ciphertext and tag. Its combined
// form is nonce (12 bytes) || ciphertext || tag (16 bytes).
struct AesGcmSealedBox {
    static constexpr std::size_t kNonceSize = 12;
    static constexpr std::size_t kTagSize = 16;
    static constexpr std::size_t kOverhead = kNonceSize + kTagSize;

    std::array<std::uint8_t, kNonceSize> nonce{};
    std::vector<std::uint8_t> ciphertext;
    std::array<std::uint8_t, kTagSize> tag{};

    // Splits a combined form; incorrectParameterSize when it is shorter
    // than 28 bytes.
    [[nodiscard]] static Expected<AesGcmSealedBox, CryptoError> fromCombined(std::span<const std::uint8_t> combined);
    [[nodiscard]] std::vector<std::uint8_t> combined() const;

    friend bool operator==(const AesGcmSealedBox&, const AesGcmSealedBox&) = default;
};

// AES-256-GCM under one key. Keeps its OpenSSL context between calls, so
// sealing many short messages under the same key costs no key set-up each
// time. Not safe for concurrent use; make one per thread or lock.
class AesGcm {
public:
    static constexpr std::size_t kKeySize = 32;

    // incorrectKeySize unless the key holds 32 bytes.
    [[nodiscard]] static Expected<AesGcm, CryptoError> withKey(const SymmetricKey& key);

    AesGcm(AesGcm&&) noexcept;
    AesGcm& operator=(AesGcm&&) noexcept;
    ~AesGcm();

    // Seals under a fresh random nonce.
    [[nodiscard]] Expected<AesGcmSealedBox, CryptoError> seal(std::span<const std::uint8_t> plaintext,
                                                             std::span<const std::uint8_t> associatedData);
    // Seals under the given nonce (known-answer tests; never reuse a nonce).
    [[nodiscard]] Expected<AesGcmSealedBox, CryptoError> seal(
        std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associatedData,
        const std::array<std::uint8_t, AesGcmSealedBox::kNonceSize>& nonce);
    // Seals under a fresh random nonce and appends the combined form to
    // `out`; on failure `out` is left as it was.
    [[nodiscard]] Expected<void, CryptoError> sealCombined(std::span<const std::uint8_t> plaintext,
                                                          std::span<const std::uint8_t> associatedData,
                                                          std::vector<std::uint8_t>& out);

    // authenticationFailure when the tag does not match.
    [[nodiscard]] Expected<std::vector<std::uint8_t>, CryptoError> open(const AesGcmSealedBox& box,
                                                                       std::span<const std::uint8_t> associatedData);

private:
    struct State;
    explicit AesGcm(std::unique_ptr<State> state);
    [[nodiscard]] Expected<void, CryptoError> sealInto(std::span<const std::uint8_t> plaintext,
                                                      std::span<const std::uint8_t> associatedData,
                                                      const std::uint8_t* nonce, std::uint8_t* ciphertext,
                                                      std::uint8_t* tag);
    std::unique_ptr<State> state_;
};

// One-shot forms.
[[nodiscard]] Expected<AesGcmSealedBox, CryptoError> aesGcmSeal(const SymmetricKey& key,
                                                               std::span<const std::uint8_t> plaintext,
                                                               std::span<const std::uint8_t> associatedData);
[[nodiscard]] Expected<std::vector<std::uint8_t>, CryptoError> aesGcmOpen(
    const SymmetricKey& key, const AesGcmSealedBox& box, std::span<const std::uint8_t> associatedData);

}  // namespace halvo
