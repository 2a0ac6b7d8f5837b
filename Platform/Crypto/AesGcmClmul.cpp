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

HALVO_CLMUL_TARGET inline __m128i encryptBlock(const __m128i* rk, __m128i b) {
    b = _mm_xor_si128(b, rk[0]);
    for (int r = 1; r < 14; ++r) b = _mm_aesenc_si128(b, rk[r]);
    return _mm_aesenclast_si128(b, rk[14]);
}

// Eight independent blocks round by round: enough to keep two AES units
// busy despite each instruction's latency. The blocks stay in registers;
// the round loop is left rolled, since the code runs mostly with a cold
// instruction cache and a short loop costs fewer fetched lines than its
// few branches.
HALVO_CLMUL_TARGET inline void encryptEight(const __m128i* rk, __m128i b[8]) {
    __m128i b0 = _mm_xor_si128(b[0], rk[0]), b1 = _mm_xor_si128(b[1], rk[0]), b2 = _mm_xor_si128(b[2], rk[0]),
            b3 = _mm_xor_si128(b[3], rk[0]), b4 = _mm_xor_si128(b[4], rk[0]), b5 = _mm_xor_si128(b[5], rk[0]),
            b6 = _mm_xor_si128(b[6], rk[0]), b7 = _mm_xor_si128(b[7], rk[0]);
#pragma GCC unroll 1
    for (int r = 1; r < 14; ++r) {
        const __m128i k = rk[r];
        b0 = _mm_aesenc_si128(b0, k);
        b1 = _mm_aesenc_si128(b1, k);
        b2 = _mm_aesenc_si128(b2, k);
        b3 = _mm_aesenc_si128(b3, k);
        b4 = _mm_aesenc_si128(b4, k);
        b5 = _mm_aesenc_si128(b5, k);
        b6 = _mm_aesenc_si128(b6, k);
        b7 = _mm_aesenc_si128(b7, k);
    }
    const __m128i last = rk[14];
    b[0] = _mm_aesenclast_si128(b0, last);
    b[1] = _mm_aesenclast_si128(b1, last);
    b[2] = _mm_aesenclast_si128(b2, last);
    b[3] = _mm_aesenclast_si128(b3, last);
    b[4] = _mm_aesenclast_si128(b4, last);
    b[5] = _mm_aesenclast_si128(b5, last);
    b[6] = _mm_aesenclast_si128(b6, last);
    b[7] = _mm_aesenclast_si128(b7, last);
}

// ---- GHASH ----
// GCM numbers a block's bits from the most significant bit of its first
// byte, so a byte-swapped block holds the coefficient of x^i at register
// bit 127 - i. The carry-less product of two such values is the reflected
// product one bit short, which reduce() shifts back before reducing (Gueron
// and Kounavis, "Intel Carry-Less Multiplication Instruction and its Usage
// for Computing the GCM Mode", algorithms 1 and 5). Products of several
// blocks are summed unreduced and reduced once, since reduction is linear.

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

// GHASH over a stream of blocks, eight at a time with one reduction:
// x = (x + b0) H^8 + b1 H^7 + ... + b7 H, fewer for the last group.
class Ghash {
public:
    HALVO_CLMUL_TARGET explicit Ghash(const AesGcmClmulKey& key) : powers_(key.hashPowers) {}

    HALVO_CLMUL_TARGET void add(__m128i swappedBlock) {
        pending_[count_++] = swappedBlock;
        if (count_ == kGroup) fold();
    }

    // Whole blocks of `p`, then its rest zero-padded. Not inlined, like
    // fold(): one copy of each keeps the sealing code short (see
    // encryptEight).
    [[gnu::noinline, gnu::hot]] HALVO_CLMUL_TARGET void addBytes(const std::uint8_t* p, std::size_t size) {
        for (; size >= 16; p += 16, size -= 16) add(byteSwap(load(p)));
        if (size > 0) {
            alignas(16) std::uint8_t padded[16] = {};
            std::memcpy(padded, p, size);
            add(byteSwap(_mm_load_si128(reinterpret_cast<const __m128i*>(padded))));
        }
    }

    HALVO_CLMUL_TARGET __m128i finish() {
        if (count_ > 0) fold();
        return x_;
    }

private:
    static constexpr int kGroup = 8;

    HALVO_CLMUL_TARGET __m128i power(int n) const {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(powers_[n - 1]));
    }

    [[gnu::noinline, gnu::hot]] HALVO_CLMUL_TARGET void fold() {
        Product p{_mm_setzero_si128(), _mm_setzero_si128()};
        multiplyAdd(p, _mm_xor_si128(x_, pending_[0]), power(count_));
        for (int k = 1; k < count_; ++k) multiplyAdd(p, pending_[k], power(count_ - k));
        x_ = reduce(p);
        count_ = 0;
    }

    const std::uint8_t (*powers_)[16];
    __m128i x_ = _mm_setzero_si128();
    __m128i pending_[kGroup];
    int count_ = 0;
};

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
    for (int k = 1; k < 8; ++k) {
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

    // J0 = nonce || 0^31 || 1 masks the tag; the counter blocks after it
    // (inc32 applied L times for block L) carry the message. Lane L of the
    // batches below is counter block L, lane 0 being J0 itself.
    // Byte-swapped, the 32-bit block counter is word 0 and an ordinary add
    // moves it modulo 2^32, as inc32 does.
    alignas(16) std::uint8_t j0Bytes[16] = {};
    std::memcpy(j0Bytes, nonce, 12);
    j0Bytes[15] = 1;
    const __m128i j0Swapped = byteSwap(_mm_load_si128(reinterpret_cast<const __m128i*>(j0Bytes)));

    // The associated data's hash needs nothing from the cipher, so the CPU
    // can run it alongside the first batch.
    Ghash ghash(key);
    ghash.addBytes(aad, aadSize);

    const std::size_t blocks = (size + 15) / 16;
    __m128i tagMask = _mm_setzero_si128();
    for (std::size_t lane = 0; lane <= blocks; lane += 8) {
        __m128i keystream[8];
        for (int k = 0; k < 8; ++k)
            keystream[k] = byteSwap(_mm_add_epi32(j0Swapped, _mm_set_epi32(0, 0, 0, static_cast<int>(lane + k))));
        encryptEight(rk, keystream);
        int k = 0;
        if (lane == 0) tagMask = keystream[k++];
        for (; k < 8 && lane + k <= blocks; ++k) {
            const std::size_t at = 16 * (lane + k - 1);
            if (size - at >= 16) {
                store(out + at, _mm_xor_si128(load(in + at), keystream[k]));
            } else {
                alignas(16) std::uint8_t padded[16] = {};
                std::memcpy(padded, in + at, size - at);
                _mm_store_si128(reinterpret_cast<__m128i*>(padded),
                                _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(padded)), keystream[k]));
                std::memcpy(out + at, padded, size - at);
            }
        }
    }

    ghash.addBytes(out, size);  // the ciphertext, last block zero-padded
    // len(A) || len(C) in bits, already in the swapped form.
    ghash.add(_mm_set_epi64x(static_cast<long long>(aadSize * 8), static_cast<long long>(size * 8)));
    store(tag, _mm_xor_si128(byteSwap(ghash.finish()), tagMask));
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
