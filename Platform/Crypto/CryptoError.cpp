/*
 * Maps each CryptoError to the spelling of its enumerator.
 */
#include "Platform/Crypto/CryptoError.h"

namespace halvo {

std::string_view cryptoErrorName(CryptoError error) {
    switch (error) {
        case CryptoError::incorrectKeySize: return "incorrectKeySize";
        case CryptoError::incorrectParameterSize: return "incorrectParameterSize";
        case CryptoError::authenticationFailure: return "authenticationFailure";
        case CryptoError::keyAgreementFailed: return "keyAgreementFailed";
        case CryptoError::randomFailed: return "randomFailed";
        case CryptoError::internalFailure: return "internalFailure";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

}  // namespace halvo
