/*
 * Turns numeric address text into an Address and back, and hashes it. Parsing tries IPv4 first,
 * then IPv6, and folds IPv4-mapped IPv6 (::ffff:a.b.c.d) into plain IPv4, so one host always
 * yields one Address. IPv6 values are kept as two big-endian 64-bit halves, which formatting
 * writes back into the 16 bytes that inet_ntop expects.
 */
#include "AtlasModel/AtlasCountryIndex.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace halvo {

namespace {

// Reads exactly 8 bytes with the first byte most significant, so bytes 01 02 … 08 give
// 0x0102030405060708.
std::uint64_t readBigEndian64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

void writeBigEndian64(std::uint64_t value, std::uint8_t* bytes) {
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

// Each shift-xor and multiply round spreads every input bit over the whole output, so nearby
// addresses get unrelated hashes.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

}  // namespace

std::optional<AtlasCountryIndex::Address> AtlasCountryIndex::Address::fromNumeric(std::string_view text) {
    // The converters stop at the first NUL, so "1.2.3.4\0junk" would pass as
    // 1.2.3.4; text with a NUL is not an address.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // inet_pton needs a NUL-terminated string, which a string_view does not guarantee.
    const std::string terminated(text);

    std::uint8_t v4[4];
    if (::inet_pton(AF_INET, terminated.c_str(), v4) == 1) {
        return ipv4((std::uint32_t{v4[0]} << 24) | (std::uint32_t{v4[1]} << 16) | (std::uint32_t{v4[2]} << 8) | v4[3]);
    }
    std::uint8_t v6[16];
    if (::inet_pton(AF_INET6, terminated.c_str(), v6) != 1) return std::nullopt;

    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(v6, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        return ipv4((std::uint32_t{v6[12]} << 24) | (std::uint32_t{v6[13]} << 16) | (std::uint32_t{v6[14]} << 8) |
                    v6[15]);
    }
    // Bytes 0-7 become the high half and bytes 8-15 the low half.
    return ipv6(readBigEndian64(v6), readBigEndian64(v6 + 8));
}

std::string AtlasCountryIndex::Address::numeric() const {
    if (isIPv4()) {
        const std::uint32_t value = ipv4Value();
        std::string text;
        text.reserve(15);
        for (int shift = 24; shift >= 0; shift -= 8) {
            text += std::to_string((value >> shift) & 0xFF);
            if (shift) text += '.';
        }
        return text;
    }
    std::uint8_t bytes[16];
    writeBigEndian64(high_, bytes);
    writeBigEndian64(low_, bytes + 8);
    char buffer[INET6_ADDRSTRLEN] = {};
    // If formatting fails, an empty string is returned.
    if (!::inet_ntop(AF_INET6, bytes, buffer, sizeof buffer)) return {};
    return buffer;
}

std::size_t AtlasCountryIndex::Address::hashValue() const noexcept {
    // The kind is hashed first, so addresses with equal halves but different kinds tend to hash
    // apart.
    std::uint64_t h = mix(static_cast<std::uint64_t>(kind_) + 0x9e3779b97f4a7c15ULL);
    h = mix(h ^ high_);
    h = mix(h ^ low_);
    return static_cast<std::size_t>(h);
}

}  // namespace halvo
