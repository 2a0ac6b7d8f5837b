#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/Crypto/X25519.h"
#include "Platform/Foundation/Expected.h"
#include "VpnCore/Diagnostics/DiagnosticFormatError.h"

namespace halvo {

// The offline reading side of the diagnostics log.
class DiagnosticReader {
public:
    DiagnosticReader() = delete;

    // Decrypts one whole log file with the recipient's private key: the
    // plaintext JSON of every record in file order, each followed by one LF.
    // Empty lines are skipped and take no record number. Fails on the first
    // bad line (invalidLog for an empty file, a bad header or a line that is
    // not strict base64, so a CRLF file fails; the cryptographic error for a
    // short record, a wrong key or a record that is tampered with, moved or
    // from another file) and then returns nothing at all.
    [[nodiscard]] static Expected<std::vector<std::uint8_t>, DiagnosticError> decrypt(
        std::span<const std::uint8_t> log, const X25519PrivateKey& recipient);
};

}  // namespace halvo
