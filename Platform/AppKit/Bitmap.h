#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvo {

// One pixel: 8-bit sRGB with straight (not premultiplied) alpha.
struct Rgba8 {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

// A pixel grid, rows top to bottom, each pixel RGBA.
class Bitmap {
public:
    Bitmap() = default;
    // A transparent bitmap; a zero or negative side gives an empty one.
    Bitmap(int width, int height);
    Bitmap(int width, int height, std::vector<std::uint8_t> rgba);  // rgba.size() == width*height*4

    [[nodiscard]] int width() const { return width_; }
    [[nodiscard]] int height() const { return height_; }
    [[nodiscard]] bool empty() const { return width_ == 0 || height_ == 0; }

    [[nodiscard]] Rgba8 pixel(int x, int y) const;
    void setPixel(int x, int y, Rgba8 value);

    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return rgba_; }

    friend bool operator==(const Bitmap&, const Bitmap&) = default;

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> rgba_;
};

}  // namespace halvo
