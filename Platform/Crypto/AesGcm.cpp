/*
 * AES-256-GCM sealing and opening built on OpenSSL's EVP cipher interface. AesGcm owns a State
 * holding a copy of the key and one reused cipher context; every seal variant writes through
 * sealInto, and open sets the same context up for decryption. The readyToSeal flag records whether
 * the context still holds the encryption key schedule, so a seal after an open or a failed set-up
 * re-keys in full. AesGcmSealedBox splits and joins the nonce || ciphertext || tag layout, and the
 * one-shot functions build a fresh AesGcm for each call.
 */
#include "Platform/Crypto/AesGcm.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "Platform/Crypto/OpenSslHandles.h"
#include "Platform/Crypto/SecureRandom.h"

namespace halvo {

// The key is kept because open and any seal that follows an open or a failure must set the key up
// again.
struct AesGcm::State {
    SymmetricKey key;
    openssl::CipherCtx ctx;
    bool readyToSeal = false;  // the context holds the key schedule for encryption
};

// Exactly 28 bytes gives an empty ciphertext; 40 bytes gives a 12-byte ciphertext between the
// nonce and the tag.
Expected<AesGcmSealedBox, CryptoError> AesGcmSealedBox::fromCombined(std::span<const std::uint8_t> combined) {
    if (combined.size() < kOverhead) return Unexpected(CryptoError::incorrectParameterSize);
    AesGcmSealedBox box;
    std::copy_n(combined.begin(), kNonceSize, box.nonce.begin());
    box.ciphertext.assign(combined.begin() + kNonceSize, combined.end() - kTagSize);
    std::copy(combined.end() - kTagSize, combined.end(), box.tag.begin());
    return box;
}

std::vector<std::uint8_t> AesGcmSealedBox::combined() const {
    std::vector<std::uint8_t> out;
    out.reserve(kOverhead + ciphertext.size());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

AesGcm::AesGcm(std::unique_ptr<State> state) : state_(std::move(state)) {}
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

// The size check comes before anything is allocated; a missing cipher or a failed context
// allocation both report internalFailure.
Expected<AesGcm, CryptoError> AesGcm::withKey(const SymmetricKey& key) {
    if (key.size() != kKeySize) return Unexpected(CryptoError::incorrectKeySize);
    if (!openssl::aes256Gcm()) return Unexpected(CryptoError::internalFailure);
    auto state = std::make_unique<State>();
    state->key = key;
    state->ctx.reset(EVP_CIPHER_CTX_new());
    if (!state->ctx) return Unexpected(CryptoError::internalFailure);
    return AesGcm(std::move(state));
}

Expected<void, CryptoError> AesGcm::sealInto(std::span<const std::uint8_t> plaintext,
                                             std::span<const std::uint8_t> associatedData, const std::uint8_t* nonce,
                                             std::uint8_t* ciphertext, std::uint8_t* tag) {
    // EVP takes lengths as int, so larger inputs are refused before the casts below.
    if (plaintext.size() > INT_MAX || associatedData.size() > INT_MAX) return Unexpected(CryptoError::internalFailure);
    EVP_CIPHER_CTX* ctx = state_->ctx.get();
    // The key schedule is set once; later seals only change the nonce.
    const int init = state_->readyToSeal ? EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr)
                                         : EVP_EncryptInit_ex2(ctx, openssl::aes256Gcm(), state_->key.data(), nonce, nullptr);
    // Clearing the flag makes the next seal do a full init with the key instead of trusting a
    // half-set context.
    if (init != 1) {
        state_->readyToSeal = false;
        return Unexpected(CryptoError::internalFailure);
    }
    state_->readyToSeal = true;
    int len = 0;
    // Associated data goes in with a null output buffer, and an empty span skips the call.
    if (!associatedData.empty() &&
        EVP_EncryptUpdate(ctx, nullptr, &len, associatedData.data(), static_cast<int>(associatedData.size())) != 1)
        return Unexpected(CryptoError::internalFailure);
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx, ciphertext, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
            return Unexpected(CryptoError::internalFailure);
        written = len;
    }
    // GCM does not pad, so final normally adds nothing; the check below still requires the total
    // written to match the plaintext size.
    if (EVP_EncryptFinal_ex(ctx, ciphertext + written, &len) != 1) return Unexpected(CryptoError::internalFailure);
    written += len;
    if (static_cast<std::size_t>(written) != plaintext.size()) return Unexpected(CryptoError::internalFailure);
    // The tag can only be read after final has finished the GHASH.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, AesGcmSealedBox::kTagSize, tag) != 1)
        return Unexpected(CryptoError::internalFailure);
    return {};
}

Expected<AesGcmSealedBox, CryptoError> AesGcm::seal(std::span<const std::uint8_t> plaintext,
                                                    std::span<const std::uint8_t> associatedData,
                                                    const std::array<std::uint8_t, AesGcmSealedBox::kNonceSize>& nonce) {
    AesGcmSealedBox box;
    box.nonce = nonce;
    // GCM output is the same length as its input, so the buffer is sized to the plaintext.
    box.ciphertext.resize(plaintext.size());
    if (auto sealed = sealInto(plaintext, associatedData, box.nonce.data(), box.ciphertext.data(), box.tag.data());
        !sealed)
        return Unexpected(sealed.error());
    return box;
}

Expected<AesGcmSealedBox, CryptoError> AesGcm::seal(std::span<const std::uint8_t> plaintext,
                                                    std::span<const std::uint8_t> associatedData) {
    std::array<std::uint8_t, AesGcmSealedBox::kNonceSize> nonce{};
    if (auto filled = secureRandomFill(nonce); !filled) return Unexpected(filled.error());
    return seal(plaintext, associatedData, nonce);
}

Expected<void, CryptoError> AesGcm::sealCombined(std::span<const std::uint8_t> plaintext,
                                                 std::span<const std::uint8_t> associatedData,
                                                 std::vector<std::uint8_t>& out) {
    // The sealed form is appended after what out already holds: with 5 bytes present and a 10-byte
    // plaintext, out grows to 43, with the nonce at 5 to 16, the ciphertext at 17 to 26 and the
    // tag at 27 to 42.
    const std::size_t start = out.size();
    out.resize(start + AesGcmSealedBox::kOverhead + plaintext.size());
    // The pointer is taken after the resize, so a reallocation cannot leave it dangling.
    std::uint8_t* nonce = out.data() + start;
    Expected<void, CryptoError> result = secureRandomFill(std::span(nonce, AesGcmSealedBox::kNonceSize));
    if (result)
        result = sealInto(plaintext, associatedData, nonce, nonce + AesGcmSealedBox::kNonceSize,
                          nonce + AesGcmSealedBox::kNonceSize + plaintext.size());
    // Shrinking back to start removes the partly written bytes on any failure.
    if (!result) out.resize(start);
    return result;
}

Expected<std::vector<std::uint8_t>, CryptoError> AesGcm::open(const AesGcmSealedBox& box,
                                                              std::span<const std::uint8_t> associatedData) {
    if (box.ciphertext.size() > INT_MAX || associatedData.size() > INT_MAX)
        return Unexpected(CryptoError::internalFailure);
    EVP_CIPHER_CTX* ctx = state_->ctx.get();
    // Clearing the flag first means that even a failed init here forces the next seal to re-key.
    state_->readyToSeal = false;  // the context is switched to decryption below
    if (EVP_DecryptInit_ex2(ctx, openssl::aes256Gcm(), state_->key.data(), box.nonce.data(), nullptr) != 1)
        return Unexpected(CryptoError::internalFailure);
    int len = 0;
    if (!associatedData.empty() &&
        EVP_DecryptUpdate(ctx, nullptr, &len, associatedData.data(), static_cast<int>(associatedData.size())) != 1)
        return Unexpected(CryptoError::internalFailure);
    std::vector<std::uint8_t> plaintext(box.ciphertext.size());
    int written = 0;
    if (!box.ciphertext.empty()) {
        if (EVP_DecryptUpdate(ctx, plaintext.data(), &len, box.ciphertext.data(),
                              static_cast<int>(box.ciphertext.size())) != 1)
            return Unexpected(CryptoError::internalFailure);
        written = len;
    }
    // The tag is copied because the ctrl call takes a non-const pointer.
    auto tag = box.tag;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, AesGcmSealedBox::kTagSize, tag.data()) != 1)
        return Unexpected(CryptoError::internalFailure);
    // Final checks the tag; on a mismatch the decrypted bytes are wiped so that unauthenticated
    // plaintext is never handed back.
    if (EVP_DecryptFinal_ex(ctx, plaintext.data() + written, &len) != 1) {
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return Unexpected(CryptoError::authenticationFailure);
    }
    return plaintext;
}

// Each call sets up a new context and key schedule; callers that seal many messages under one key
// can keep an AesGcm instead.
Expected<AesGcmSealedBox, CryptoError> aesGcmSeal(const SymmetricKey& key, std::span<const std::uint8_t> plaintext,
                                                  std::span<const std::uint8_t> associatedData) {
    auto cipher = AesGcm::withKey(key);
    if (!cipher) return Unexpected(cipher.error());
    return cipher->seal(plaintext, associatedData);
}

Expected<std::vector<std::uint8_t>, CryptoError> aesGcmOpen(const SymmetricKey& key, const AesGcmSealedBox& box,
                                                            std::span<const std::uint8_t> associatedData) {
    auto cipher = AesGcm::withKey(key);
    if (!cipher) return Unexpected(cipher.error());
    return cipher->open(box, associatedData);
}

}  // namespace halvo
