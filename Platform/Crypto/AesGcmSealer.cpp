/*
 * Seals messages with AES-256-GCM into the caller's combined nonce || ciphertext || tag buffer,
 * reusing one OpenSSL cipher context that withKey keys once. Both public sealCombined overloads
 * run sizesFit before writing anything. They then place the nonce, random or given, in the first
 * kNonceSize bytes and hand off to sealWithNonceInPlace. That function re-initialises the context
 * with the nonce, feeds associated data and then plaintext, and writes the tag right after the
 * ciphertext. The context in State is the only state shared across calls, so calls on one sealer
 * must not overlap.
 */
#include "Platform/Crypto/AesGcmSealer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "Platform/Crypto/OpenSslHandles.h"
#include "Platform/Crypto/SecureRandom.h"

namespace halvo {

struct AesGcmSealer::State {
    // Freeing the context wipes the key schedule and hash key.
    openssl::CipherCtx ctx;
};

AesGcmSealer::AesGcmSealer(std::unique_ptr<State> state) : state_(std::move(state)) {}
AesGcmSealer::AesGcmSealer(AesGcmSealer&&) noexcept = default;
AesGcmSealer& AesGcmSealer::operator=(AesGcmSealer&&) noexcept = default;
AesGcmSealer::~AesGcmSealer() = default;

Expected<AesGcmSealer, CryptoError> AesGcmSealer::withKey(const SymmetricKey& key) {
    if (key.size() != kKeySize) return Unexpected(CryptoError::incorrectKeySize);
    auto state = std::make_unique<State>();
    // The key is set up once here; each message then only sets its nonce.
    state->ctx.reset(EVP_CIPHER_CTX_new());
    // A missing cipher from the provider, a failed allocation and a failed key set-up all report
    // internalFailure rather than a key error. On that path the unique_ptr frees the half-built
    // context.
    if (!state->ctx || openssl::aes256Gcm() == nullptr ||
        EVP_EncryptInit_ex2(state->ctx.get(), openssl::aes256Gcm(), key.data(), nullptr, nullptr) != 1) {
        return Unexpected(CryptoError::internalFailure);
    }
    return AesGcmSealer(std::move(state));
}

// The buffer must be exact, not just large enough. With a 10-byte message and a 28-byte overhead
// only 38 passes, so 37 and 39 are both refused.
bool AesGcmSealer::sizesFit(std::size_t plaintextSize, std::size_t combinedSize) {
    return plaintextSize <= kMaxPlaintextSize && combinedSize == plaintextSize + kOverhead;
}

// Expects the nonce already in combined[0, 12). EVP takes int lengths, so
// longer inputs (GCM would allow up to 2^36 - 32 bytes) are refused.
bool AesGcmSealer::sealWithNonceInPlace(std::span<const std::uint8_t> plaintext,
                                        std::span<const std::uint8_t> associatedData,
                                        std::span<std::uint8_t> combined) {
    // Refused sizes return false, which both callers turn into internalFailure rather than
    // incorrectParameterSize.
    if (plaintext.size() > INT_MAX || associatedData.size() > INT_MAX) return false;
    // The ciphertext starts just after the nonce and the tag follows it, so the seal writes
    // kNonceSize + plaintext.size() + 16 bytes in all.
    std::uint8_t* const ciphertext = combined.data() + kNonceSize;
    EVP_CIPHER_CTX* ctx = state_->ctx.get();
    int written = 0;
    // Setting the nonce also resets the message state, so one key set-up
    // serves every message. GCM may encrypt in place (plaintext == ciphertext).
    if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, combined.data(), nullptr) != 1) return false;
    // A null output pointer makes EVP treat the input as associated data, which must be fed before
    // any plaintext. Empty inputs skip the call entirely.
    if (!associatedData.empty() &&
        EVP_EncryptUpdate(ctx, nullptr, &written, associatedData.data(), static_cast<int>(associatedData.size())) != 1) {
        return false;
    }
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx, ciphertext, &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
        return false;
    }
    // GCM emits no bytes at Final, so the pointer just past the ciphertext is also where the tag
    // is copied next. The value left in written is not used.
    return EVP_EncryptFinal_ex(ctx, ciphertext + plaintext.size(), &written) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(AesGcmSealedBox::kTagSize),
                               ciphertext + plaintext.size()) == 1;
}

Expected<void, CryptoError> AesGcmSealer::sealCombined(std::span<const std::uint8_t> plaintext,
                                                       std::span<const std::uint8_t> associatedData,
                                                       std::span<std::uint8_t> combined) {
    if (!sizesFit(plaintext.size(), combined.size())) return Unexpected(CryptoError::incorrectParameterSize);
    // The random nonce is drawn straight into the buffer. A failure of the random source is
    // returned as randomFailed, and no ciphertext is written.
    if (auto filled = secureRandomFill(combined.first(kNonceSize)); !filled) return filled;
    if (!sealWithNonceInPlace(plaintext, associatedData, combined)) return Unexpected(CryptoError::internalFailure);
    return {};
}

Expected<void, CryptoError> AesGcmSealer::sealCombined(std::span<const std::uint8_t> plaintext,
                                                       std::span<const std::uint8_t> associatedData,
                                                       const std::array<std::uint8_t, kNonceSize>& nonce,
                                                       std::span<std::uint8_t> combined) {
    if (!sizesFit(plaintext.size(), combined.size())) return Unexpected(CryptoError::incorrectParameterSize);
    // The nonce is copied first because sealWithNonceInPlace reads it back from combined.
    std::copy(nonce.begin(), nonce.end(), combined.begin());
    if (!sealWithNonceInPlace(plaintext, associatedData, combined)) return Unexpected(CryptoError::internalFailure);
    return {};
}

}  // namespace halvo
