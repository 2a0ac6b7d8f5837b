/*
 * Helpers for the ICMP probes: the Internet checksum and writing it into an ICMP header, finding
 * the ICMP message inside a received datagram, and parsing dotted IPv4 text into a network-order
 * address.
 */
#include "App/AtlasExplorer/IcmpEcho.h"

#include <arpa/inet.h>

#include <string>

namespace halvo::icmp {

std::uint16_t checksum(std::span<const std::uint8_t> message) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < message.size(); i += 2)
        sum += static_cast<std::uint32_t>(message[i] << 8 | message[i + 1]);
    // An odd trailing byte counts as a word's high byte, so the bytes {1, 2, 3} sum to 0x0102 +
    // 0x0300 = 0x0402.
    if (message.size() % 2) sum += static_cast<std::uint32_t>(message.back() << 8);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

void fillChecksum(std::span<std::uint8_t> message) {
    // A message too short to hold the checksum field is left untouched.
    if (message.size() < 4) return;
    message[2] = 0;
    message[3] = 0;
    const std::uint16_t sum = checksum(message);
    message[2] = static_cast<std::uint8_t>(sum >> 8);
    message[3] = static_cast<std::uint8_t>(sum & 0xFF);
}

std::size_t messageOffset(std::span<const std::uint8_t> datagram) {
    if (datagram.empty() || (datagram[0] >> 4) != 4) return 0;
    // The low nibble counts 32-bit words, so a first byte of 0x45 gives 20 bytes.
    return static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
}

std::optional<std::uint32_t> parseDottedIpv4(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string terminated(text);
    in_addr address{};
    if (::inet_pton(AF_INET, terminated.c_str(), &address) != 1) return std::nullopt;
    return address.s_addr;
}

}  // namespace halvo::icmp
