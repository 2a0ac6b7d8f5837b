/*
 * Gives each diagnostics file its own 32-byte key from an X25519 exchange and ties every record to
 * that file's header. create makes a throwaway key pair and writes a header of kMagic followed by
 * the base64 of its public key. It then runs HKDF-SHA256 over the shared secret with kContext and
 * that header as inputs. open reads the public key back out of a header and rebuilds the same key
 * from the recipient's private key. associatedData joins the header and a record index as
 * "header:index".
 */
#include "VpnCore/Diagnostics/DiagnosticEnvelope.h"

#include <charconv>
#include <cstring>

#include "Platform/Crypto/Hkdf.h"
#include "Platform/Foundation/Base64.h"

namespace halvo {

namespace {

constexpr std::string_view kContext = "HalvoVPN-diagnostics-envelope-v01";
// Every derived key depends on these exact 33 bytes, so any change to the text changes every key.
static_assert(kContext.size() == 33);

std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string_view DiagnosticEnvelope::context() { return kContext; }

Expected<SymmetricKey, DiagnosticError> DiagnosticEnvelope::fileKey(const SecureBytes& sharedSecret,
                                                                    std::span<const std::uint8_t> header) {
    // The full header is an HKDF input, so changing any byte of it gives a different key.
    auto key = hkdfSha256(sharedSecret.bytes(), asBytes(kContext), header, 32);
    if (!key) return Unexpected(DiagnosticError(key.error()));
    return std::move(*key);
}

Expected<DiagnosticEnvelope, DiagnosticError> DiagnosticEnvelope::create(const X25519PublicKey& recipient) {
    auto ephemeral = X25519PrivateKey::generate();
    if (!ephemeral) return Unexpected(DiagnosticError(ephemeral.error()));
    std::string text(kMagic);
    base64EncodeAppend(ephemeral->publicKey().rawRepresentation(), text);
    std::vector<std::uint8_t> header(text.begin(), text.end());

    // open gets this same secret by combining the recipient's private key with the ephemeral
    // public key taken from the header.
    auto secret = ephemeral->sharedSecret(recipient);
    if (!secret) return Unexpected(DiagnosticError(secret.error()));
    auto key = fileKey(*secret, header);
    if (!key) return Unexpected(key.error());
    // The ephemeral private key goes out of scope here and is wiped.
    return DiagnosticEnvelope(std::move(header), std::move(*key));
}

// A missing kMagic prefix or a remainder that is not base64 gives invalidLog. A decoded key of the
// wrong form fails in fromRaw with that call's own error.
Expected<DiagnosticEnvelope, DiagnosticError> DiagnosticEnvelope::open(std::span<const std::uint8_t> header,
                                                                       const X25519PrivateKey& recipient) {
    // Byte-wise checks: any non-ASCII byte (or ill-formed UTF-8) either
    // breaks the magic or is outside the base64 alphabet, so the outcome is
    // the same as checking the decoded text.
    const std::string_view text(reinterpret_cast<const char*>(header.data()), header.size());
    if (!text.starts_with(kMagic)) return Unexpected(DiagnosticError(DiagnosticFormatError::invalidLog));
    auto raw = base64Decode(text.substr(kMagic.size()));
    if (!raw) return Unexpected(DiagnosticError(DiagnosticFormatError::invalidLog));
    auto ephemeral = X25519PublicKey::fromRaw(*raw);
    if (!ephemeral) return Unexpected(DiagnosticError(ephemeral.error()));
    auto secret = recipient.sharedSecret(*ephemeral);
    if (!secret) return Unexpected(DiagnosticError(secret.error()));
    auto key = fileKey(*secret, header);
    if (!key) return Unexpected(key.error());
    // The caller's header bytes are kept exactly as given, so associatedData repeats the same
    // bytes that went into the key.
    return DiagnosticEnvelope(std::vector<std::uint8_t>(header.begin(), header.end()), std::move(*key));
}

void DiagnosticEnvelope::associatedData(std::int64_t index, std::vector<std::uint8_t>& out) const {
    // Twenty characters hold the longest int64, which is the minimum value with its sign, so
    // to_chars always fits.
    char digits[20];  // "-9223372036854775808"
    const auto count = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, index).ptr - digits);
    // Written in place: this runs for every record, and from one record to
    // the next the size rarely changes.
    out.resize(header_.size() + 1 + count);
    std::memcpy(out.data(), header_.data(), header_.size());
    out[header_.size()] = ':';
    std::memcpy(out.data() + header_.size() + 1, digits, count);
}

std::vector<std::uint8_t> DiagnosticEnvelope::associatedData(std::int64_t index) const {
    std::vector<std::uint8_t> out;
    associatedData(index, out);
    return out;
}

}  // namespace halvo
