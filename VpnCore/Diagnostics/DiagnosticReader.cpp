/*
 * Splits a log into its non-empty LF-delimited lines and opens the first as the envelope header
 * with the recipient's key. Each later line is base64-decoded into a nonce, ciphertext and tag box
 * and opened with AES-GCM under the file key the envelope yields. The associated data for each
 * record comes from the envelope and the record's index, so authentication also checks the
 * record's position and the file it belongs to.
 */
#include "VpnCore/Diagnostics/DiagnosticReader.h"

#include <algorithm>
#include <string_view>

#include "Platform/Crypto/AesGcm.h"
#include "Platform/Foundation/Base64.h"
#include "VpnCore/Diagnostics/DiagnosticEnvelope.h"

namespace halvo {

Expected<std::vector<std::uint8_t>, DiagnosticError> DiagnosticReader::decrypt(std::span<const std::uint8_t> log,
                                                                               const X25519PrivateKey& recipient) {
    // Non-empty lines between LF bytes.
    std::vector<std::span<const std::uint8_t>> lines;
    for (auto it = log.begin(); it != log.end();) {
        auto end = std::find(it, log.end(), std::uint8_t{'\n'});
        // The split looks only at LF, so a CR before it stays at the end of its line.
        if (end != it) lines.emplace_back(&*it, static_cast<std::size_t>(end - it));
        // Steps past the LF, or stops at the end when the last line has no LF.
        it = end == log.end() ? end : end + 1;
    }
    if (lines.empty()) return Unexpected(DiagnosticError(DiagnosticFormatError::invalidLog));

    auto envelope = DiagnosticEnvelope::open(lines.front(), recipient);
    if (!envelope) return Unexpected(envelope.error());
    std::vector<std::uint8_t> output;
    // With only a header there is no record to authenticate, so the output is empty whatever key
    // opened the header.
    if (lines.size() == 1) return output;

    auto cipher = AesGcm::withKey(envelope->key());
    if (!cipher) return Unexpected(DiagnosticError(cipher.error()));
    std::vector<std::uint8_t> aad;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view text(reinterpret_cast<const char*>(lines[i].data()), lines[i].size());
        auto combined = base64Decode(text);
        if (!combined) return Unexpected(DiagnosticError(DiagnosticFormatError::invalidLog));
        auto box = AesGcmSealedBox::fromCombined(*combined);
        if (!box) return Unexpected(DiagnosticError(box.error()));
        envelope->associatedData(static_cast<std::int64_t>(i - 1), aad);
        auto plaintext = cipher->open(*box, aad);
        if (!plaintext) return Unexpected(DiagnosticError(plaintext.error()));
        output.insert(output.end(), plaintext->begin(), plaintext->end());
        output.push_back('\n');
    }
    return output;
}

}  // namespace halvo
