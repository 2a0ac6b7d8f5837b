/*
 * Keeps pixels in one byte vector, four bytes per pixel in rows from the top, and finds a pixel by
 * index arithmetic. Bad sizes leave the bitmap empty rather than failing, and out-of-grid access
 * reads transparent black or does nothing.
 */
#include "Platform/AppKit/Bitmap.h"

#include <cstdlib>

namespace halvo {

Bitmap::Bitmap(int width, int height) {
    if (width <= 0 || height <= 0) return;
    width_ = width;
    height_ = height;
    rgba_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
}

Bitmap::Bitmap(int width, int height, std::vector<std::uint8_t> rgba) {
    // A 2×3 bitmap needs exactly 24 bytes; any other count leaves it empty.
    if (width <= 0 || height <= 0 ||
        rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
        return;
    width_ = width;
    height_ = height;
    rgba_ = std::move(rgba);
}

Rgba8 Bitmap::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
    // Pixel (1, 2) in a 3-wide bitmap starts at byte (2·3+1)·4 = 28.
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * 4;
    return {rgba_[i], rgba_[i + 1], rgba_[i + 2], rgba_[i + 3]};
}

void Bitmap::setPixel(int x, int y, Rgba8 value) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * 4;
    rgba_[i] = value.r;
    rgba_[i + 1] = value.g;
    rgba_[i + 2] = value.b;
    rgba_[i + 3] = value.a;
}

}  // namespace halvo
