#pragma once

// Panels come light and dark, and a StatusNotifierItem cannot ask which it
// is drawn on. Every icon sent to a panel gets a thin halo around its shape
// in the opposite tone of the ink beside it (dark around light ink, light
// around dark ink), so that the shape shows against either: where the ink
// fades into the panel, the halo stands out, and the other way round.

#include "Platform/AppKit/Bitmap.h"

namespace halvo {

// The halo's width in points.
inline constexpr double kPanelHaloWidth = 1;

// `bitmap` (drawn at `scale` pixels per point) with the halo drawn under it.
[[nodiscard]] Bitmap withPanelHalo(const Bitmap& bitmap, double scale);

// The WCAG contrast ratio of two opaque sRGB colours, 1 to 21.
[[nodiscard]] double contrastRatio(Rgba8 a, Rgba8 b);

}  // namespace halvo
