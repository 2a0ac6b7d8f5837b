#pragma once

// The pixel form StatusNotifierItem hosts take for an icon: ARGB32 with the
// bytes of each pixel in network order (alpha, red, green, blue), straight
// alpha, rows top to bottom.

#include <cstdint>
#include <vector>

#include "Platform/AppKit/Bitmap.h"

namespace halvo {

struct IconPixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;  // width * height * 4 bytes
    friend bool operator==(const IconPixmap&, const IconPixmap&) = default;
};

[[nodiscard]] IconPixmap makeIconPixmap(const Bitmap& bitmap);

}  // namespace halvo
