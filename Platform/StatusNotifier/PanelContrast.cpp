#include "Platform/StatusNotifier/PanelContrast.h"

#include <algorithm>
#include <cmath>

namespace halvo {

namespace {

constexpr Rgba8 kDarkHalo{20, 20, 20, 255};
constexpr Rgba8 kLightHalo{240, 240, 240, 255};
// Halo strength: nearly opaque, so that it reads even under thin ink.
constexpr double kHaloOpacity = 0.9;

double linear(std::uint8_t channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(Rgba8 p) { return 0.2126 * linear(p.r) + 0.7152 * linear(p.g) + 0.0722 * linear(p.b); }

}  // namespace

double contrastRatio(Rgba8 a, Rgba8 b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Bitmap withPanelHalo(const Bitmap& bitmap, double scale) {
    if (bitmap.empty()) return bitmap;
    const int w = bitmap.width(), h = bitmap.height();
    const int radius = std::max(1, static_cast<int>(std::lround(kPanelHaloWidth * scale)));
    // The halo under each pixel: as strong as the most opaque ink within
    // the radius, in the tone opposite to that ink. The ink whose contrast
    // with black is the better one is light.
    Bitmap out(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Rgba8 strongest{};
            for (int dy = -radius; dy <= radius; ++dy) {
                for (int dx = -radius; dx <= radius; ++dx) {
                    if (dx * dx + dy * dy > radius * radius) continue;
                    const int sx = x + dx, sy = y + dy;
                    if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
                    const Rgba8 p = bitmap.pixel(sx, sy);
                    if (p.a > strongest.a) strongest = p;
                }
            }
            const Rgba8 top = bitmap.pixel(x, y);
            if (strongest.a == 0) {
                out.setPixel(x, y, top);
                continue;
            }
            const Rgba8 opaque{strongest.r, strongest.g, strongest.b, 255};
            Rgba8 halo = contrastRatio(opaque, Rgba8{0, 0, 0, 255}) >= contrastRatio(opaque, Rgba8{255, 255, 255, 255})
                             ? kDarkHalo
                             : kLightHalo;
            const double haloAlpha = strongest.a / 255.0 * kHaloOpacity;
            // The pixel over its halo (straight alpha).
            const double ta = top.a / 255.0;
            const double a = ta + haloAlpha * (1 - ta);
            auto mix = [&](std::uint8_t t, std::uint8_t u) {
                return static_cast<std::uint8_t>(std::lround((t * ta + u * haloAlpha * (1 - ta)) / a));
            };
            halo = {mix(top.r, halo.r), mix(top.g, halo.g), mix(top.b, halo.b),
                    static_cast<std::uint8_t>(std::lround(a * 255))};
            out.setPixel(x, y, halo);
        }
    }
    return out;
}

}  // namespace halvo
