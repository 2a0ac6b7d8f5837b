#pragma once

namespace halvo {

// An sRGB colour with straight (not premultiplied) components in 0...1.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    [[nodiscard]] static constexpr Color sRGB(double red, double green, double blue, double alpha = 1) {
        return {red, green, blue, alpha};
    }
    // Components given as 0...255, opaque.
    [[nodiscard]] static constexpr Color rgb255(int red, int green, int blue) {
        return {red / 255.0, green / 255.0, blue / 255.0, 1};
    }
    [[nodiscard]] static constexpr Color black() { return {0, 0, 0, 1}; }
    [[nodiscard]] static constexpr Color clear() { return {0, 0, 0, 0}; }

    friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace halvo
