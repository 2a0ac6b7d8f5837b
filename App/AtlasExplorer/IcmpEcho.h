#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace halvo::icmp {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kDestinationUnreachable = 3;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kTimeExceeded = 11;

// Both probes read into a buffer of this size; a longer datagram is cut.
constexpr std::size_t kReceiveBufferSize = 2048;

// The Internet checksum (RFC 1071) of a message of even length.
[[nodiscard]] std::uint16_t checksum(std::span<const std::uint8_t> message);
// Computes the checksum with bytes 2-3 zero and stores it there, high byte first.
void fillChecksum(std::span<std::uint8_t> message);

// Where the ICMP message starts in a received datagram: after the IPv4
// header when the datagram begins with one, else at 0. Sockets may deliver
// replies with or without the header.
[[nodiscard]] std::size_t messageOffset(std::span<const std::uint8_t> datagram);

// A dotted IPv4 address in network byte order, as the sockets take it; none
// for anything inet_pton refuses, and for text holding a NUL (inet_pton reads
// a terminated string, so the NUL would cut the text short).
[[nodiscard]] std::optional<std::uint32_t> parseDottedIpv4(std::string_view text);

}  // namespace halvo::icmp
