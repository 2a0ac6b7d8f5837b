#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "Platform/AppKit/Bitmap.h"

namespace halvo {

// PNG files through libpng. Any PNG colour type and depth is read as 8-bit
// sRGB RGBA; images are written as 8-bit RGBA.

// Images larger than this on either side are refused when read.
inline constexpr int kMaxPngSide = 8192;

[[nodiscard]] std::optional<Bitmap> decodePng(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<Bitmap> readPng(const std::filesystem::path& file);

[[nodiscard]] std::optional<std::string> encodePng(const Bitmap& bitmap);
// Writes atomically, mode 0644; the folder must exist.
[[nodiscard]] std::error_code writePng(const std::filesystem::path& file, const Bitmap& bitmap);

}  // namespace halvo
