#include "Platform/Crypto/AesGcmClmul.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace halvo::crypto_detail {

#if defined(__x86_64__)

// Compiled for these instructions function by function, so the rest of the
// build keeps the baseline x86-64 target; callers check
// aesGcmClmulAvailable() first.
#define HALVO_CLMUL_TARGET __attribute__((target("aes,pclmul,ssse3")))

namespace {

HALVO_CLMUL_TARGET inline __m128i byteSwap(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

HALVO_CLMUL_TARGET inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

HALVO_CLMUL_TARGET inline void store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// ---- AES-256 ----

// Folds the previous key of the same parity into the next one: each word
// becomes the xor of itself, all words before it and `assist`.
HALVO_CLMUL_TARGET inline __m128i scheduleMix(__m128i key, __m128i assist) {
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

// Round keys i and i + 1 from the two before them. The even key takes
// RotWord(SubWord) of the last word with the round constant, the odd one
// SubWord alone (FIPS 197, section 5.2, for Nk = 8).
template <int Rcon>
HALVO_CLMUL_TARGET inline void expandPair(__m128i* rk, int i) {
    rk[i] = scheduleMix(rk[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], Rcon), 0xff));
    rk[i + 1] = scheduleMix(rk[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i], 0), 0xaa));
}

// The round loops are unrolled so the blocks stay in registers.
HALVO_CLMUL_TARGET inline __m128i encryptBlock(const __m128i* rk, __m128i b) {
    b = _mm_xor_si128(b, rk[0]);
#pragma GCC unroll 13
    for (int r = 1; r < 14; ++r) b = _mm_aesenc_si128(b, rk[r]);
    return _mm_aesenclast_si128(b, rk[14]);
}

// Four independent blocks round by round, so the instruction's latency is
// hidden behind the other three.
HALVO_CLMUL_TARGET inline void encryptFour(const __m128i* rk, __m128i& b0, __m128i& b1, __m128i& b2, __m128i& b3) {
    b0 = _mm_xor_si128(b0, rk[0]);
    b1 = _mm_xor_si128(b1, rk[0]);
    b2 = _mm_xor_si128(b2, rk[0]);
    b3 = _mm_xor_si128(b3, rk[0]);
#pragma GCC unroll 13
    for (int r = 1; r < 14; ++r) {
        const __m128i k = rk[r];
        b0 = _mm_aesenc_si128(b0, k);
        b1 = _mm_aesenc_si128(b1, k);
        b2 = _mm_aesenc_si128(b2, k);
        b3 = _mm_aesenc_si128(b3, k);
    }
    b0 = _mm_aesenclast_si128(b0, rk[14]);
    b1 = _mm_aesenclast_si128(b1, rk[14]);
    b2 = _mm_aesenclast_si128(b2, rk[14]);
    b3 = _mm_aesenclast_si128(b3, rk[14]);
}

// ---- GHASH ----
// Blocks are byte-swapped on load, so bit i of the field element sits at
// bit 127 - i of the register shifted by one; the reduction below takes the
// product in that form (Gueron and Kounavis, "Intel Carry-Less
// Multiplication Instruction and its Usage for Computing the GCM Mode",
// algorithms 1 and 5). Products of several blocks are summed unreduced and
// reduced once, since reduction is linear.

struct Product {
    __m128i lo;
    __m128i hi;
};

// acc += a * b, carry-less, 256 bits unreduced.
HALVO_CLMUL_TARGET inline void multiplyAdd(Product& acc, __m128i a, __m128i b) {
    const __m128i low = _mm_clmulepi64_si128(a, b, 0x00);
    const __m128i high = _mm_clmulepi64_si128(a, b, 0x11);
    const __m128i middle = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
    acc.lo = _mm_xor_si128(acc.lo, _mm_xor_si128(low, _mm_slli_si128(middle, 8)));
    acc.hi = _mm_xor_si128(acc.hi, _mm_xor_si128(high, _mm_srli_si128(middle, 8)));
}

// The 256-bit product shifted left by one bit (undoing the reflection) and
// reduced modulo x^128 + x^7 + x^2 + x + 1.
HALVO_CLMUL_TARGET inline __m128i reduce(Product p) {
    __m128i lo = p.lo;
    __m128i hi = p.hi;
    // Shift the 256-bit value left by one.
    __m128i loCarry = _mm_srli_epi32(lo, 31);
    __m128i hiCarry = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    const __m128i crossing = _mm_srli_si128(loCarry, 12);
    hiCarry = _mm_slli_si128(hiCarry, 4);
    loCarry = _mm_slli_si128(loCarry, 4);
    lo = _mm_or_si128(lo, loCarry);
    hi = _mm_or_si128(_mm_or_si128(hi, hiCarry), crossing);
    // First phase of the reduction.
    __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
    const __m128i spill = _mm_srli_si128(a, 4);
    a = _mm_slli_si128(a, 12);
    lo = _mm_xor_si128(lo, a);
    // Second phase.
    __m128i b = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
    b = _mm_xor_si128(b, spill);
    lo = _mm_xor_si128(lo, b);
    return _mm_xor_si128(hi, lo);
}

HALVO_CLMUL_TARGET inline __m128i multiply(__m128i a, __m128i b) {
    Product p{_mm_setzero_si128(), _mm_setzero_si128()};
    multiplyAdd(p, a, b);
    return reduce(p);
}

struct HashKey {
    __m128i h[4];  // H^1 .. H^4
};

// x = (x + block) * H for one byte-swapped block.
HALVO_CLMUL_TARGET inline __m128i hashOne(__m128i x, const HashKey& key, __m128i block) {
    return multiply(_mm_xor_si128(x, block), key.h[0]);
}

// Four blocks at once: x = (x + b0) H^4 + b1 H^3 + b2 H^2 + b3 H.
HALVO_CLMUL_TARGET inline __m128i hashFour(__m128i x, const HashKey& key, __m128i b0, __m128i b1, __m128i b2,
                                           __m128i b3) {
    Product p{_mm_setzero_si128(), _mm_setzero_si128()};
    multiplyAdd(p, _mm_xor_si128(x, b0), key.h[3]);
    multiplyAdd(p, b1, key.h[2]);
    multiplyAdd(p, b2, key.h[1]);
    multiplyAdd(p, b3, key.h[0]);
    return reduce(p);
}

// A final partial block, zero-padded.
HALVO_CLMUL_TARGET inline __m128i loadPartial(const std::uint8_t* p, std::size_t size) {
    alignas(16) std::uint8_t block[16] = {};
    std::memcpy(block, p, size);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(block));
}

HALVO_CLMUL_TARGET inline __m128i hashBytes(__m128i x, const HashKey& key, const std::uint8_t* p, std::size_t size) {
    for (; size >= 64; p += 64, size -= 64)
        x = hashFour(x, key, byteSwap(load(p)), byteSwap(load(p + 16)), byteSwap(load(p + 32)), byteSwap(load(p + 48)));
    for (; size >= 16; p += 16, size -= 16) x = hashOne(x, key, byteSwap(load(p)));
    if (size > 0) x = hashOne(x, key, byteSwap(loadPartial(p, size)));
    return x;
}

}  // namespace

bool aesGcmClmulAvailable() {
    static const bool available = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
        return (ecx & bit_AES) != 0 && (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSSE3) != 0;
    }();
    return available;
}

HALVO_CLMUL_TARGET
void aesGcmClmulExpandKey(AesGcmClmulKey& out, const std::uint8_t key[32]) {
    __m128i rk[15];
    rk[0] = load(key);
    rk[1] = load(key + 16);
    expandPair<0x01>(rk, 2);
    expandPair<0x02>(rk, 4);
    expandPair<0x04>(rk, 6);
    expandPair<0x08>(rk, 8);
    expandPair<0x10>(rk, 10);
    expandPair<0x20>(rk, 12);
    rk[14] = scheduleMix(rk[12], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[13], 0x40), 0xff));
    for (int r = 0; r < 15; ++r) store(out.roundKeys[r], rk[r]);

    const __m128i h = byteSwap(encryptBlock(rk, _mm_setzero_si128()));
    __m128i power = h;
    store(out.hashPowers[0], power);
    for (int k = 1; k < 4; ++k) {
        power = multiply(power, h);
        store(out.hashPowers[k], power);
    }
    OPENSSL_cleanse(rk, sizeof rk);
}

// [[gnu::hot]]: the diagnostics log calls this right after a write; it is
// kept with the record path's other hot code.
[[gnu::hot]] HALVO_CLMUL_TARGET
void aesGcmClmulSeal(const AesGcmClmulKey& key, const std::uint8_t nonce[12], const std::uint8_t* aad,
                     std::size_t aadSize, const std::uint8_t* in, std::uint8_t* out, std::size_t size,
                     std::uint8_t tag[16]) {
    const auto* rk = reinterpret_cast<const __m128i*>(key.roundKeys);
    HashKey hashKey;
    for (int k = 0; k < 4; ++k) hashKey.h[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(key.hashPowers[k]));

    // J0 = nonce || 0^31 || 1; the counter blocks after it carry the
    // message. Byte-swapped, the 32-bit block counter is lane 0 and an
    // ordinary add increments it modulo 2^32, as GCM's inc32 does.
    alignas(16) std::uint8_t j0Bytes[16] = {};
    std::memcpy(j0Bytes, nonce, 12);
    j0Bytes[15] = 1;
    const __m128i j0 = _mm_load_si128(reinterpret_cast<const __m128i*>(j0Bytes));
    __m128i counter = byteSwap(j0);
    const __m128i one = _mm_set_epi32(0, 0, 0, 1);

    __m128i x = hashBytes(_mm_setzero_si128(), hashKey, aad, aadSize);

    std::size_t i = 0;
    const __m128i two = _mm_set_epi32(0, 0, 0, 2);
    const __m128i three = _mm_set_epi32(0, 0, 0, 3);
    const __m128i four = _mm_set_epi32(0, 0, 0, 4);
    for (; size - i >= 64; i += 64) {
        __m128i b0 = byteSwap(_mm_add_epi32(counter, one));
        __m128i b1 = byteSwap(_mm_add_epi32(counter, two));
        __m128i b2 = byteSwap(_mm_add_epi32(counter, three));
        __m128i b3 = byteSwap(_mm_add_epi32(counter, four));
        counter = _mm_add_epi32(counter, four);
        encryptFour(rk, b0, b1, b2, b3);
        // All four loaded before any store: `out` may be `in`.
        b0 = _mm_xor_si128(b0, load(in + i));
        b1 = _mm_xor_si128(b1, load(in + i + 16));
        b2 = _mm_xor_si128(b2, load(in + i + 32));
        b3 = _mm_xor_si128(b3, load(in + i + 48));
        store(out + i, b0);
        store(out + i + 16, b1);
        store(out + i + 32, b2);
        store(out + i + 48, b3);
        x = hashFour(x, hashKey, byteSwap(b0), byteSwap(b1), byteSwap(b2), byteSwap(b3));
    }
    for (; size - i >= 16; i += 16) {
        counter = _mm_add_epi32(counter, one);
        const __m128i c = _mm_xor_si128(encryptBlock(rk, byteSwap(counter)), load(in + i));
        store(out + i, c);
        x = hashOne(x, hashKey, byteSwap(c));
    }
    if (const std::size_t rest = size - i; rest > 0) {
        counter = _mm_add_epi32(counter, one);
        alignas(16) std::uint8_t block[16] = {};
        std::memcpy(block, in + i, rest);
        __m128i c = _mm_xor_si128(encryptBlock(rk, byteSwap(counter)), _mm_load_si128(reinterpret_cast<__m128i*>(block)));
        _mm_store_si128(reinterpret_cast<__m128i*>(block), c);
        std::memcpy(out + i, block, rest);
        // Only the ciphertext bytes enter the hash, zero-padded.
        std::memset(block + rest, 0, sizeof block - rest);
        x = hashOne(x, hashKey, byteSwap(_mm_load_si128(reinterpret_cast<__m128i*>(block))));
    }

    // len(A) || len(C) in bits, already in the swapped form.
    const __m128i lengths =
        _mm_set_epi64x(static_cast<long long>(aadSize * 8), static_cast<long long>(size * 8));
    x = hashOne(x, hashKey, lengths);
    store(tag, _mm_xor_si128(byteSwap(x), encryptBlock(rk, j0)));
}

#else  // not x86-64

bool aesGcmClmulAvailable() { return false; }

void aesGcmClmulExpandKey(AesGcmClmulKey&, const std::uint8_t*) { std::abort(); }

void aesGcmClmulSeal(const AesGcmClmulKey&, const std::uint8_t*, const std::uint8_t*, std::size_t,
                     const std::uint8_t*, std::uint8_t*, std::size_t, std::uint8_t*) {
    std::abort();
}

#endif

}  // namespace halvo::crypto_detail
