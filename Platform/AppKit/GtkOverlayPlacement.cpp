/*
 * Places GtkOverlay children at explicit rectangles and limits where they take input, by storing
 * Rect copies on the widgets as object data for signal handlers to read. The overlay's
 * get-child-position handler, connected once per overlay, uses a child's stored rect or else GTK's
 * own placement. Size-allocate and realize handlers on the child reapply its input shape whenever
 * its window may have changed. Passing no rectangle hides a child or clears its region through the
 * same calls.
 */
#include "Platform/AppKit/GtkOverlayPlacement.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace halvo {

namespace {

constexpr const char* kRectKey = "halvo-overlay-rect";
constexpr const char* kInputKey = "halvo-overlay-input";
constexpr const char* kPositionedKey = "halvo-overlay-positioned";
constexpr const char* kAllocateHookKey = "halvo-overlay-input-hook";

// Destroy notify for stored rects, so that replacing or clearing the data frees the old copy.
void deleteRect(gpointer data) { delete static_cast<Rect*>(data); }

gboolean childPosition(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
    const auto* rect = static_cast<const Rect*>(g_object_get_data(G_OBJECT(widget), kRectKey));
    if (!rect) return FALSE;  // GTK's own placement
    GtkAllocation bounds;
    gtk_widget_get_allocation(GTK_WIDGET(overlay), &bounds);
    // Keeps the rect inside the overlay with at least one pixel each way. In a 100×50 overlay, x
    // 120 with width 30 becomes x 99 with width 1.
    const double x = std::clamp(rect->x, 0.0, static_cast<double>(std::max(0, bounds.width - 1)));
    const double y = std::clamp(rect->y, 0.0, static_cast<double>(std::max(0, bounds.height - 1)));
    const double right = std::clamp(rect->x + rect->width, x + 1, static_cast<double>(std::max(1, bounds.width)));
    const double bottom = std::clamp(rect->y + rect->height, y + 1, static_cast<double>(std::max(1, bounds.height)));
    allocation->x = static_cast<int>(std::lround(x));
    allocation->y = static_cast<int>(std::lround(y));
    allocation->width = std::max(1, static_cast<int>(std::lround(right)) - allocation->x);
    allocation->height = std::max(1, static_cast<int>(std::lround(bottom)) - allocation->y);
    return TRUE;
}

void applyInputRegion(GtkWidget* child) {
    GdkWindow* window = gtk_widget_get_window(child);
    // Shaping a window the child only borrows would shape its parent.
    if (!window || !gtk_widget_get_has_window(child)) return;
    const auto* region = static_cast<const Rect*>(g_object_get_data(G_OBJECT(child), kInputKey));
    if (!region) {
        // With no stored region, the input shape goes back to the whole window.
        gdk_window_input_shape_combine_region(window, nullptr, 0, 0);
        return;
    }
    cairo_rectangle_int_t band{static_cast<int>(std::lround(region->x)), static_cast<int>(std::lround(region->y)),
                               std::max(0, static_cast<int>(std::lround(region->width))),
                               std::max(0, static_cast<int>(std::lround(region->height)))};
    // An empty band gives an empty region, so the window takes no input at all.
    cairo_region_t* shape = band.width > 0 && band.height > 0 ? cairo_region_create_rectangle(&band) : cairo_region_create();
    gdk_window_input_shape_combine_region(window, shape, 0, 0);
    cairo_region_destroy(shape);
}

void childAllocated(GtkWidget* child, GdkRectangle*, gpointer) { applyInputRegion(child); }

}  // namespace

void placeOverlayChild(GtkWidget* overlay, GtkWidget* child, std::optional<Rect> rect) {
    if (!overlay || !child || !GTK_IS_OVERLAY(overlay)) return;
    // The marker keeps it to one handler per overlay, however many children are placed.
    if (!g_object_get_data(G_OBJECT(overlay), kPositionedKey)) {
        g_signal_connect(overlay, "get-child-position", G_CALLBACK(childPosition), nullptr);
        g_object_set_data(G_OBJECT(overlay), kPositionedKey, GINT_TO_POINTER(1));
    }
    // A missing or empty rect hides the child but keeps any rect stored before.
    if (!rect || rect->width <= 0 || rect->height <= 0) {
        gtk_widget_hide(child);
        return;
    }
    g_object_set_data_full(G_OBJECT(child), kRectKey, new Rect(*rect), deleteRect);
    gtk_widget_show(child);
    // Queues a resize so that GTK asks for child positions again with the new rect.
    gtk_widget_queue_resize(overlay);
}

void setOverlayChildInputRegion(GtkWidget* overlay, GtkWidget* child, std::optional<Rect> region) {
    if (!overlay || !child || !GTK_IS_OVERLAY(overlay)) return;
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), child, region ? TRUE : FALSE);
    if (region)
        g_object_set_data_full(G_OBJECT(child), kInputKey, new Rect(*region), deleteRect);
    else
        g_object_set_data(G_OBJECT(child), kInputKey, nullptr);
    // Hooks are added once per child. They reapply the shape after allocation or realize, because
    // the child's window may be created or resized after this call.
    if (!g_object_get_data(G_OBJECT(child), kAllocateHookKey)) {
        g_signal_connect(child, "size-allocate", G_CALLBACK(childAllocated), nullptr);
        g_signal_connect(child, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) { applyInputRegion(w); }), nullptr);
        g_object_set_data(G_OBJECT(child), kAllocateHookKey, GINT_TO_POINTER(1));
    }
    // Applies now too, for a child that already has its window.
    applyInputRegion(child);
}

std::optional<Rect> overlayChildRect(GtkWidget* child) {
    if (!child) return std::nullopt;
    const auto* rect = static_cast<const Rect*>(g_object_get_data(G_OBJECT(child), kRectKey));
    if (!rect) return std::nullopt;
    return *rect;
}

}  // namespace halvo
