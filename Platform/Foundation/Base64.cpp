/*
 * Encodes bytes as padded base64 and decodes it strictly. Encoding packs each three bytes into a
 * 24-bit number and emits four six-bit indices into kAlphabet, then pads a one- or two-byte tail.
 * Decoding looks each character up in a 256-entry table built at compile time from the alphabet.
 */
#include "Platform/Foundation/Base64.h"

#include <array>

namespace halvo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    // -1 marks every byte outside the alphabet, "=" included.
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

void base64EncodeAppend(std::span<const std::uint8_t> bytes, std::string& out) {
    const std::size_t start = out.size();
    // Each started group of three bytes takes four characters, e.g. 4 bytes give (4+2)/3*4 = 8.
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* dst = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        dst[0] = kAlphabet[n >> 18];
        dst[1] = kAlphabet[(n >> 12) & 63];
        dst[2] = kAlphabet[(n >> 6) & 63];
        dst[3] = kAlphabet[n & 63];
        dst += 4;
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte fills the first character and two bits of the second; the missing bits
    // read as zero and two "=" follow.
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
    // After this check non-empty text has at least four characters, so text.size() - 2 is a valid
    // index.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = 1;
        // For example "QQ==" gives padding 2, and "QUI=" gives 1.
        if (text[text.size() - 2] == '=') padding = 2;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Only the last group excludes padding; its "=" positions still shift n so the data bits
        // land in place.
        const std::size_t valid = last ? 4 - padding : 4;
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            n <<= 6;
            if (j >= valid) continue;  // padding position, already known to be "="
            const std::int8_t v = kDecode[static_cast<unsigned char>(text[i + j])];
            // In "QQ=A" the text ends in "A", so padding is 0 and the "=" is looked up and
            // rejected.
            if (v < 0) return std::nullopt;  // includes "=" anywhere but the end
            n |= static_cast<std::uint32_t>(v);
        }
        // A group with 2 valid characters gives one byte, 3 give two, 4 give three; "QQ==" decodes
        // to one byte.
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (valid > 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (valid > 3) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

}  // namespace halvo
