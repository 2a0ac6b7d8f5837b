#pragma once

// AES-256-GCM sealing on the x86-64 AES-NI and PCLMULQDQ instructions
// (private header of the crypto library).
//
// It exists for one reason: sealing a short message through OpenSSL's EVP
// layer walks provider dispatch, parameter lookups and the generic GCM code
// spread over many pages, and a caller that seals right after a system call
// (the diagnostics log, one record per write) finds all of them cold. This
// path is a few hundred bytes of straight-line code over one key block.
//
// It only seals; opening stays with OpenSSL. Its output is byte for byte
// what OpenSSL produces, which the tests check message by message. Both
// instructions run in constant time, and no table is indexed by secret data.

#include <cstddef>
#include <cstdint>

namespace halvo::crypto_detail {

// The expanded key: 15 AES round keys and H, H^2, ..., H^8 in the
// byte-reflected form the carry-less multiply works on. Wipe it when done.
struct alignas(16) AesGcmClmulKey {
    std::uint8_t roundKeys[15][16];
    std::uint8_t hashPowers[8][16];
};

// Whether this CPU has AES-NI, PCLMULQDQ and SSSE3. Always false on other
// architectures, where the functions below must not be called.
[[nodiscard]] bool aesGcmClmulAvailable();

void aesGcmClmulExpandKey(AesGcmClmulKey& out, const std::uint8_t key[32]);

// Seals `size` bytes from `in` to `out` (which may be `in`, and must not
// otherwise overlap it) under a 12-byte nonce, and writes the 16-byte tag.
// `size` and `aadSize` must stay under GCM's limits (2^36 - 32 bytes of
// plaintext), which the caller checks.
void aesGcmClmulSeal(const AesGcmClmulKey& key, const std::uint8_t nonce[12], const std::uint8_t* aad,
                     std::size_t aadSize, const std::uint8_t* in, std::uint8_t* out, std::size_t size,
                     std::uint8_t tag[16]);

}  // namespace halvo::crypto_detail
