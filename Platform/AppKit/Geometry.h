#pragma once

namespace halvo {

// Sizes and rectangles in points. Rectangles follow the unflipped
// convention: the origin is the bottom-left corner and y grows upwards.
struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    [[nodiscard]] Size size() const { return {width, height}; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace halvo
