/*
 * Seals an X25519 private key under a password, restores it, and converts the sealed form to and
 * from JSON. create draws a random salt and derives an AES key through passwordKey with PBKDF2. It
 * then seals the raw key with the fixed context as associated data. unlock repeats the derivation
 * with the stored salt and opens the box. fromJson checks only the JSON shape and base64, so a
 * parsed file can still fail unlock's version and salt-size checks.
 */
#include "VpnCore/Diagnostics/DiagnosticKeyFile.h"

#include <limits>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "Platform/Crypto/AesGcm.h"
#include "Platform/Crypto/Pbkdf2.h"
#include "Platform/Crypto/SecureRandom.h"
#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/OutsideJson.h"

namespace halvo {

namespace {

// Every sealed key is bound to this text, so changing it makes every existing key file fail
// authentication in unlock.
constexpr std::string_view kContext = "HalvoVPN-diagnostics-recipient-key-v1";
static_assert(kContext.size() == 37);

// Views the text's bytes without copying; the span lives only as long as the viewed text.
std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string_view DiagnosticKeyFile::context() { return kContext; }

Expected<SymmetricKey, DiagnosticError> DiagnosticKeyFile::passwordKey(std::string_view password,
                                                                       std::span<const std::uint8_t> salt) {
    if (password.empty()) return Unexpected(DiagnosticError(DiagnosticFormatError::passwordRequired));
    // Any failure of the derivation is reported as keyDerivationFailed, without the underlying
    // cause.
    auto key = pbkdf2HmacSha256(asBytes(password), salt, kIterations, AesGcm::kKeySize);
    if (!key) return Unexpected(DiagnosticError(DiagnosticFormatError::keyDerivationFailed));
    return std::move(*key);
}

Expected<DiagnosticKeyFile, DiagnosticError> DiagnosticKeyFile::create(const X25519PrivateKey& privateKey,
                                                                       std::string_view password) {
    // The salt is drawn before the password is checked, so a random-source failure is reported
    // even for an empty password.
    auto salt = secureRandomBytes(kSaltSize);
    if (!salt) return Unexpected(DiagnosticError(DiagnosticFormatError::keyDerivationFailed));
    auto key = passwordKey(password, *salt);
    if (!key) return Unexpected(key.error());
    auto sealed = aesGcmSeal(*key, privateKey.rawRepresentation(), asBytes(kContext));
    if (!sealed) return Unexpected(DiagnosticError(sealed.error()));
    // A 12-byte nonce always gives a combined form.
    return DiagnosticKeyFile(kVersion, std::move(*salt), sealed->combined());
}

Expected<X25519PrivateKey, DiagnosticError> DiagnosticKeyFile::unlock(std::string_view password) const {
    if (version_ != kVersion || salt_.size() != kSaltSize)
        return Unexpected(DiagnosticError(DiagnosticFormatError::invalidKey));
    // Too short a sealed key fails here, before the slow PBKDF2 derivation runs.
    auto box = AesGcmSealedBox::fromCombined(sealedKey_);
    if (!box) return Unexpected(DiagnosticError(box.error()));
    auto key = passwordKey(password, salt_);
    if (!key) return Unexpected(key.error());
    // A wrong password, a changed salt or a changed sealed key all fail here alike, as an
    // authentication error.
    auto raw = aesGcmOpen(*key, *box, asBytes(kContext));
    if (!raw) return Unexpected(DiagnosticError(raw.error()));
    // The opened bytes are copied into SecureBytes, and the plain vector is wiped with
    // OPENSSL_cleanse before the key is rebuilt from the copy.
    const SecureBytes secret(*raw);
    OPENSSL_cleanse(raw->data(), raw->size());
    auto privateKey = X25519PrivateKey::fromRaw(secret.bytes());
    if (!privateKey) return Unexpected(DiagnosticError(privateKey.error()));
    return std::move(*privateKey);
}

std::string DiagnosticKeyFile::toJson() const {
    // ordered_json keeps insertion order, so the keys come out as version, salt, sealedKey.
    nlohmann::ordered_json doc;
    doc["version"] = version_;
    doc["salt"] = base64Encode(salt_);
    doc["sealedKey"] = base64Encode(sealedKey_);
    return doc.dump();
}

Expected<DiagnosticKeyFile, DiagnosticError> DiagnosticKeyFile::fromJson(std::string_view json) {
    // Every shape or content error gives the same invalidKey, with no detail of which field
    // failed.
    const auto invalid = Unexpected(DiagnosticError(DiagnosticFormatError::invalidKey));
    const auto parsed = parseOutsideJson(json);
    if (!parsed || !parsed->is_object()) return invalid;
    const nlohmann::json& doc = *parsed;
    const auto version = doc.find("version");
    const auto salt = doc.find("salt");
    const auto sealedKey = doc.find("sealedKey");
    if (version == doc.end() || salt == doc.end() || sealedKey == doc.end()) return invalid;
    // The version must be a JSON integer, so 1.0 or "1" is rejected.
    if (!version->is_number_integer() || !salt->is_string() || !sealedKey->is_string()) return invalid;
    // An unsigned value above the int64 maximum would wrap when read as int64_t, so it is rejected
    // here. Smaller values, negatives included, are left to unlock's version check.
    if (version->is_number_unsigned() &&
        version->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return invalid;
    auto saltBytes = base64Decode(salt->get_ref<const std::string&>());
    auto sealedBytes = base64Decode(sealedKey->get_ref<const std::string&>());
    if (!saltBytes || !sealedBytes) return invalid;
    // The version is kept as parsed, e.g. 2 or -1; unlock then answers invalidKey for anything but
    // kVersion.
    return DiagnosticKeyFile(version->get<std::int64_t>(), std::move(*saltBytes), std::move(*sealedBytes));
}

}  // namespace halvo
