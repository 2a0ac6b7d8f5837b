#pragma once

// Places children of a GtkOverlay at rectangles of their own (in the
// overlay's pixels, origin top left), clamped to the overlay so that a child
// reaching past the window's edge never draws outside it, and limits where
// such a child takes pointer input: outside its input region, clicks and
// scrolls pass through to what lies beneath (the overlay's main child).
//
// The input region needs the child's own GdkWindow (a web view has one); it
// is applied again whenever GTK allocates the child. Main thread.

#include <optional>

#include "Platform/AppKit/Geometry.h"

typedef struct _GtkWidget GtkWidget;

namespace halvo {

// `child` must already be an overlay child of `overlay`. None hides it.
void placeOverlayChild(GtkWidget* overlay, GtkWidget* child, std::optional<Rect> rect);

// The part of `child` (child pixels, origin top left) that takes pointer
// input: none for all of it; an empty rectangle for none of it.
void setOverlayChildInputRegion(GtkWidget* overlay, GtkWidget* child, std::optional<Rect> region);

// The rectangle `child` was placed at, if any (for tests).
[[nodiscard]] std::optional<Rect> overlayChildRect(GtkWidget* child);

}  // namespace halvo
