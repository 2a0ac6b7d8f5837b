#include "Platform/Foundation/Base64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace halvo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kDecode = makeDecodeTable();

#if defined(__x86_64__)
#define HALVO_BASE64_SIMD 1

// Twelve input bytes to sixteen characters per step with SSSE3 (the
// multiply-shift form of W. Mula and D. Lemire, "Faster Base64 Encoding
// and Decoding Using AVX2 Instructions", 2018): no table in memory, so the
// diagnostics log's encoding stays cheap when it runs with cold caches
// right after a write.
[[gnu::hot]] __attribute__((target("ssse3"))) std::size_t encodeBlocksSsse3(const std::uint8_t* in, std::size_t size,
                                                                char* out) {
    std::size_t done = 0;
    // Each step reads sixteen bytes and encodes the first twelve.
    for (; size - done >= 16; done += 12, out += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        // Each 32-bit lane gets the bytes of one group as b1 b0 b2 b1.
        v = _mm_shuffle_epi8(v, _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
        // Move the four 6-bit fields of each lane into its four bytes.
        const __m128i first = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)),
                                              _mm_set1_epi32(0x04000040));
        const __m128i second = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)),
                                               _mm_set1_epi32(0x01000010));
        const __m128i indices = _mm_or_si128(first, second);
        // 0-25 -> 'A'.., 26-51 -> 'a'.., 52-61 -> '0'.., 62 -> '+', 63 -> '/':
        // pick each range's offset by a small shuffle and add it.
        __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
        range = _mm_sub_epi8(range, _mm_cmpgt_epi8(indices, _mm_set1_epi8(25)));
        const __m128i offsets =
            _mm_setr_epi8('A', 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                          '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 0, 0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi8(indices, _mm_shuffle_epi8(offsets, range)));
    }
    return done;
}

// Read before any static constructor has run, it is still false and the
// portable loop runs.
const bool kHasSsse3 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

}  // namespace

// [[gnu::hot]]: the diagnostics log encodes every record with it, right
// after a write; it is kept with the record path's other hot code.
[[gnu::hot]]
void base64EncodeAppend(std::span<const std::uint8_t> bytes, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* dst = out.data() + start;
    std::size_t i = 0;
#if defined(HALVO_BASE64_SIMD)
    if (kHasSsse3) {
        i = encodeBlocksSsse3(bytes.data(), bytes.size(), dst);
        dst += i / 3 * 4;
    }
#endif
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        dst[0] = kAlphabet[n >> 18];
        dst[1] = kAlphabet[(n >> 12) & 63];
        dst[2] = kAlphabet[(n >> 6) & 63];
        dst[3] = kAlphabet[n & 63];
        dst += 4;
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        *dst++ = kAlphabet[(n >> 18) & 63];
        *dst++ = kAlphabet[(n >> 12) & 63];
        *dst++ = '=';
        *dst++ = '=';
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        *dst++ = kAlphabet[(n >> 18) & 63];
        *dst++ = kAlphabet[(n >> 12) & 63];
        *dst++ = kAlphabet[(n >> 6) & 63];
        *dst++ = '=';
    }
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    base64EncodeAppend(bytes, out);
    return out;
}

std::string base64Encode(std::string_view bytes) {
    return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = 1;
        if (text[text.size() - 2] == '=') padding = 2;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t valid = last ? 4 - padding : 4;
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            n <<= 6;
            if (j >= valid) continue;  // padding position, already known to be "="
            const std::int8_t v = kDecode[static_cast<unsigned char>(text[i + j])];
            if (v < 0) return std::nullopt;  // includes "=" anywhere but the end
            n |= static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (valid > 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (valid > 3) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

}  // namespace halvo
