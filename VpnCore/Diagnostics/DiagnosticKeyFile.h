#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Crypto/SecureBytes.h"
#include "Platform/Crypto/X25519.h"
#include "Platform/Foundation/Expected.h"
#include "VpnCore/Diagnostics/DiagnosticFormatError.h"

namespace halvo {

// The recipient's X25519 private key at rest under a password: a version,
// a random 16-byte salt, and the 32-byte raw key sealed with AES-256-GCM
// (combined form, 60 bytes) under PBKDF2-HMAC-SHA256 of the password
// (600,000 iterations), with context() as associated data.
//
// Stored as JSON: {"version":1,"salt":"<base64>","sealedKey":"<base64>"}.
class DiagnosticKeyFile {
public:
    static constexpr std::int64_t kVersion = 1;
    static constexpr std::size_t kSaltSize = 16;
    static constexpr std::uint32_t kIterations = 600'000;

    // The associated data of the sealed key (37 ASCII bytes).
    [[nodiscard]] static std::string_view context();

    // Seals `privateKey` under `password` (its UTF-8 bytes exactly as given,
    // no normalisation). keyDerivationFailed when the random source or PBKDF2
    // fails, passwordRequired for an empty password (checked after the salt
    // is drawn), or the cryptographic error of sealing.
    [[nodiscard]] static Expected<DiagnosticKeyFile, DiagnosticError> create(const X25519PrivateKey& privateKey,
                                                                             std::string_view password);

    // A key file from its stored fields, unchecked (checks happen in unlock).
    DiagnosticKeyFile(std::int64_t version, std::vector<std::uint8_t> salt, std::vector<std::uint8_t> sealedKey)
        : version_(version), salt_(std::move(salt)), sealedKey_(std::move(sealedKey)) {}

    // The private key. In this order: invalidKey for another version or salt
    // size; the cryptographic size error for a sealed key under 28 bytes;
    // passwordRequired or keyDerivationFailed; the authentication error for a
    // wrong password or a damaged file; the key-size error when the opened
    // key is not 32 bytes.
    [[nodiscard]] Expected<X25519PrivateKey, DiagnosticError> unlock(std::string_view password) const;

    [[nodiscard]] std::int64_t version() const { return version_; }
    [[nodiscard]] const std::vector<std::uint8_t>& salt() const { return salt_; }
    [[nodiscard]] const std::vector<std::uint8_t>& sealedKey() const { return sealedKey_; }

    // The stored JSON form (keys in field order; byte strings as base64).
    [[nodiscard]] std::string toJson() const;
    // Reads the JSON form: "version" (an integer), "salt" and "sealedKey"
    // (strict base64) are required, other keys are ignored; anything else
    // is invalidKey.
    [[nodiscard]] static Expected<DiagnosticKeyFile, DiagnosticError> fromJson(std::string_view json);

    friend bool operator==(const DiagnosticKeyFile&, const DiagnosticKeyFile&) = default;

private:
    [[nodiscard]] static Expected<SymmetricKey, DiagnosticError> passwordKey(std::string_view password,
                                                                             std::span<const std::uint8_t> salt);

    std::int64_t version_;
    std::vector<std::uint8_t> salt_;
    std::vector<std::uint8_t> sealedKey_;
};

}  // namespace halvo
