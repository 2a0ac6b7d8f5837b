#pragma once

// Images as GdkPixbufs, for what GTK draws itself (window icons, the About
// dialog's logo). Main thread.

#include <vector>

#include "Platform/AppKit/Image.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace halvo {

// `image` drawn `side` × `side` pixels (scaled to fit, centred), or null for
// an image that draws nothing. The caller owns the reference.
[[nodiscard]] GdkPixbuf* makePixbuf(const Image& image, int side);

// The sizes window managers and panels pick window icons from.
inline constexpr int kWindowIconSides[] = {16, 24, 32, 48, 64, 128, 256};

}  // namespace halvo
