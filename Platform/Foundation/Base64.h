#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvo {

// Standard base64 (RFC 4648 alphabet) with "=" padding and no line breaks.
[[nodiscard]] std::string base64Encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64Encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out` (no intermediate string).
void base64EncodeAppend(std::span<const std::uint8_t> bytes, std::string& out);

// Strict decoding: the length must be a multiple of four, every character
// must be of the alphabet, and "=" may appear only as one or two final
// padding characters. Whitespace, line breaks, a missing padding or any
// other character make the whole text invalid (nullopt). Empty text decodes
// to no bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace halvo
