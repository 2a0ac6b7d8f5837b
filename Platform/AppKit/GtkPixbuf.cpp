/*
 * Renders an Image into a new square RGBA GdkPixbuf: the image is drawn at the scale that makes
 * its longer side `side` pixels, then copied row by row, centred, onto a canvas first filled with
 * zero bytes, so uncovered pixels are transparent.
 */
#include "Platform/AppKit/GtkPixbuf.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>

namespace halvo {

GdkPixbuf* makePixbuf(const Image& image, int side) {
    if (side <= 0) return nullptr;
    const Size size = image.size();
    if (size.width <= 0 || size.height <= 0) return nullptr;
    // Drawn at the scale that makes its longer side `side` pixels.
    const double scale = side / std::max(size.width, size.height);
    const Bitmap bitmap = image.render(scale);
    if (bitmap.empty()) return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
    if (!pixbuf) return nullptr;
    gdk_pixbuf_fill(pixbuf, 0);
    const int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    // Centring offsets: a 200×100 image at side 32 renders at scale 0.16, about 32×16, giving left
    // 0 and top 8; a bitmap larger than `side` is cropped to its top-left side×side pixels.
    const int left = (side - std::min(side, bitmap.width())) / 2;
    const int top = (side - std::min(side, bitmap.height())) / 2;
    for (int y = 0; y < std::min(side, bitmap.height()); ++y)
        std::memcpy(pixels + static_cast<std::ptrdiff_t>(top + y) * rowstride + left * 4,
                    bitmap.bytes().data() + static_cast<std::size_t>(y) * bitmap.width() * 4,
                    static_cast<std::size_t>(std::min(side, bitmap.width())) * 4);
    return pixbuf;
}

}  // namespace halvo
