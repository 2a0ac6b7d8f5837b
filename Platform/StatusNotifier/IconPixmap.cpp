/*
 * Rewrites each RGBA pixel of a bitmap into the alpha-first byte order that tray hosts take,
 * keeping its size. An empty bitmap gives a zero-sized pixmap with no bytes.
 */
#include "Platform/StatusNotifier/IconPixmap.h"

namespace halvo {

IconPixmap makeIconPixmap(const Bitmap& bitmap) {
    IconPixmap pixmap;
    if (bitmap.empty()) return pixmap;
    pixmap.width = bitmap.width();
    pixmap.height = bitmap.height();
    const auto& rgba = bitmap.bytes();
    pixmap.argb.resize(rgba.size());
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        // Alpha moves from the fourth byte to the first, and red, green and blue each shift one
        // place later.
        pixmap.argb[i] = rgba[i + 3];
        pixmap.argb[i + 1] = rgba[i];
        pixmap.argb[i + 2] = rgba[i + 1];
        pixmap.argb[i + 3] = rgba[i + 2];
    }
    return pixmap;
}

}  // namespace halvo
