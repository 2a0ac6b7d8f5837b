#include "Platform/Crypto/AesGcmSealer.h"

#include <nettle/gcm.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "Platform/Crypto/SecureRandom.h"

namespace halvo {

struct AesGcmSealer::State {
    gcm_aes256_ctx ctx{};
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { OPENSSL_cleanse(&ctx, sizeof ctx); }  // the key schedule and hash key
};

AesGcmSealer::AesGcmSealer(std::unique_ptr<State> state) : state_(std::move(state)) {}
AesGcmSealer::AesGcmSealer(AesGcmSealer&&) noexcept = default;
AesGcmSealer& AesGcmSealer::operator=(AesGcmSealer&&) noexcept = default;
AesGcmSealer::~AesGcmSealer() = default;

Expected<AesGcmSealer, CryptoError> AesGcmSealer::withKey(const SymmetricKey& key) {
    if (key.size() != kKeySize) return Unexpected(CryptoError::incorrectKeySize);
    auto state = std::make_unique<State>();
    gcm_aes256_set_key(&state->ctx, key.data());
    return AesGcmSealer(std::move(state));
}

// The sealing path is [[gnu::hot]]: its callers run it right after a system
// call has emptied the TLB, so it is kept with the other hot code.
[[gnu::hot]]
bool AesGcmSealer::sizesFit(std::size_t plaintextSize, std::size_t combinedSize) {
    return plaintextSize <= kMaxPlaintextSize && combinedSize == plaintextSize + kOverhead;
}

// Expects the nonce already in combined[0, 12).
[[gnu::hot]]
void AesGcmSealer::sealWithNonceInPlace(std::span<const std::uint8_t> plaintext,
                                        std::span<const std::uint8_t> associatedData,
                                        std::span<std::uint8_t> combined) {
    gcm_aes256_ctx* ctx = &state_->ctx;
    std::uint8_t* const ciphertext = combined.data() + kNonceSize;
    // Setting the nonce also resets the message state, so one key set-up
    // serves every message.
    gcm_aes256_set_iv(ctx, kNonceSize, combined.data());
    if (!associatedData.empty()) gcm_aes256_update(ctx, associatedData.size(), associatedData.data());
    if (!plaintext.empty()) gcm_aes256_encrypt(ctx, plaintext.size(), ciphertext, plaintext.data());
    gcm_aes256_digest(ctx, AesGcmSealedBox::kTagSize, ciphertext + plaintext.size());
}

[[gnu::hot]]
Expected<void, CryptoError> AesGcmSealer::sealCombined(std::span<const std::uint8_t> plaintext,
                                                       std::span<const std::uint8_t> associatedData,
                                                       std::span<std::uint8_t> combined) {
    if (!sizesFit(plaintext.size(), combined.size())) return Unexpected(CryptoError::incorrectParameterSize);
    if (auto filled = secureRandomFillBuffered(combined.first(kNonceSize)); !filled) return filled;
    sealWithNonceInPlace(plaintext, associatedData, combined);
    return {};
}

Expected<void, CryptoError> AesGcmSealer::sealCombined(std::span<const std::uint8_t> plaintext,
                                                       std::span<const std::uint8_t> associatedData,
                                                       const std::array<std::uint8_t, kNonceSize>& nonce,
                                                       std::span<std::uint8_t> combined) {
    if (!sizesFit(plaintext.size(), combined.size())) return Unexpected(CryptoError::incorrectParameterSize);
    std::copy(nonce.begin(), nonce.end(), combined.begin());
    sealWithNonceInPlace(plaintext, associatedData, combined);
    return {};
}

}  // namespace halvo
