#pragma once

#include <string_view>
#include <variant>

#include "Platform/Crypto/CryptoError.h"

namespace halvo {

// The diagnostics library's own failures.
enum class DiagnosticFormatError {
    invalidKey,           // a key file of another version or salt size, or a malformed key file
    invalidLog,           // a log that is empty, has a bad header or a line that is not strict base64;
                          // a new log file that cannot be created
    passwordRequired,     // an empty password
    keyDerivationFailed,  // the random source or PBKDF2 failed while making a password key
};

[[nodiscard]] std::string_view diagnosticFormatErrorName(DiagnosticFormatError error);

// What the diagnostics library's operations fail with: one of its own
// errors, or the cryptographic layer's error passed on unchanged.
using DiagnosticError = std::variant<DiagnosticFormatError, CryptoError>;

}  // namespace halvo
