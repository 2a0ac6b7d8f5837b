#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "Platform/Crypto/SecureBytes.h"
#include "Platform/Crypto/X25519.h"
#include "Platform/Foundation/Expected.h"
#include "VpnCore/Diagnostics/DiagnosticFormatError.h"

namespace halvo {

// The key envelope of one log file: its header line and the file key.
//
// Every log file has its own ephemeral X25519 key pair. The header line is
// "HVLOG1 " followed by the base64 of the ephemeral public key (51 bytes),
// and the file key is HKDF-SHA256 over the X25519 secret shared with the
// recipient, salted with context() and bound to the header. Records are
// sealed with AES-256-GCM under that key, each authenticated with the
// header and its own index (associatedData()), so a record cannot be moved,
// dropped from the middle, duplicated or taken from another file unseen.
class DiagnosticEnvelope {
public:
    static constexpr std::string_view kMagic = "HVLOG1 ";
    static constexpr std::size_t kHeaderSize = 51;  // magic + 44 base64 characters

    // The HKDF salt shared by every writer and reader (33 ASCII bytes).
    [[nodiscard]] static std::string_view context();

    // Writer side: a new ephemeral key pair for `recipient`. Fails only with
    // the key agreement's error.
    [[nodiscard]] static Expected<DiagnosticEnvelope, DiagnosticError> create(const X25519PublicKey& recipient);

    // Reading side: the envelope of the file whose header line (without its
    // LF) is `header`. invalidLog without the magic or when the key text is
    // not strict base64 (a trailing CR or space included); the cryptographic
    // error for a key that is not 32 bytes or a failed agreement.
    [[nodiscard]] static Expected<DiagnosticEnvelope, DiagnosticError> open(std::span<const std::uint8_t> header,
                                                                            const X25519PrivateKey& recipient);

    // The header line exactly as written or as given to open().
    [[nodiscard]] std::span<const std::uint8_t> header() const { return header_; }
    [[nodiscard]] const SymmetricKey& key() const { return key_; }

    // The associated data of record `index`: the header, ":" and the index
    // in decimal ASCII digits.
    [[nodiscard]] std::vector<std::uint8_t> associatedData(std::int64_t index) const;
    // The same, written into `out` (replacing its content) to reuse its storage.
    void associatedData(std::int64_t index, std::vector<std::uint8_t>& out) const;

private:
    DiagnosticEnvelope(std::vector<std::uint8_t> header, SymmetricKey key)
        : header_(std::move(header)), key_(std::move(key)) {}
    [[nodiscard]] static Expected<SymmetricKey, DiagnosticError> fileKey(const SecureBytes& sharedSecret,
                                                                         std::span<const std::uint8_t> header);

    std::vector<std::uint8_t> header_;
    SymmetricKey key_;
};

}  // namespace halvo
