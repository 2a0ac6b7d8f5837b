#pragma once

#include <string_view>

namespace halvo {

// Failures of the cryptographic layer. Callers pass them on unchanged.
enum class CryptoError {
    incorrectKeySize,        // a key (raw X25519 or AES) of the wrong length
    incorrectParameterSize,  // a sealed box shorter than nonce + tag (28 bytes)
    authenticationFailure,   // AES-GCM tag mismatch: wrong key, data or associated data
    keyAgreementFailed,      // X25519 derivation refused (e.g. a low-order peer key)
    randomFailed,            // the secure random source failed
    internalFailure,         // any other OpenSSL failure
};

[[nodiscard]] std::string_view cryptoErrorName(CryptoError error);

}  // namespace halvo
