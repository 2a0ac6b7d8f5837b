/*
 * Backs a model Window with a GTK toplevel whose content is a stack of overlays: a background
 * drawing area, a script container for placed views, and a cover drawing area on top. Model
 * changes reach GTK through apply, and GTK's close, iconify, focus and resize events reach the
 * model through the signal handlers, with fromGtk_ set while the model is updated from GTK so
 * apply does not send the change back. A process-wide GDK event handler finds the surface of each
 * scroll, pinch and pointer event in a registry of live surfaces and offers it to one optional
 * input tap, in content coordinates with the origin at the bottom left, before GTK sees it. The
 * surface also paints an optional cover picture and captures its content as an Image.
 */
#include "Platform/AppKit/GtkWindowSurface.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace halvo {

namespace {

// Limits this large stand for "no limit" (the model's default maximum).
constexpr double kNoLimit = 1e8;

// Registry of live surfaces, appended in build and erased in the destructor; forGdkEvent searches
// it to route events.
std::vector<GtkWindowSurface*>& surfaces() {
    static std::vector<GtkWindowSurface*> all;
    return all;
}

// One tap for the whole process, replaced by setInputTap; an empty tap lets every event through to
// GTK.
GtkWindowSurface::InputTap& inputTap() {
    static GtkWindowSurface::InputTap tap;
    return tap;
}

// Rounds to the nearest pixel with a floor of 1: 0.4 gives 1 and 799.5 gives 800.
int pixels(double points) { return std::max(1, static_cast<int>(std::lround(points))); }

void setSource(cairo_t* cr, Color color) { cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha); }

// The image's largest bitmap as a cairo surface (premultiplied ARGB).
cairo_surface_t* surfaceFromImage(const Image& image) {
    // Picks the widest representation, the first one on a tie; an image without representations,
    // or whose widest bitmap is empty, gives null.
    const ImageRep* best = nullptr;
    for (const auto& rep : image.representations())
        if (!best || rep.bitmap.width() > best->bitmap.width()) best = &rep;
    if (!best || best->bitmap.empty()) return nullptr;
    const Bitmap& bitmap = best->bitmap;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bitmap.width(), bitmap.height());
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < bitmap.height(); ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < bitmap.width(); ++x) {
            const Rgba8 p = bitmap.pixel(x, y);
            // Cairo wants premultiplied colour, rounded: a channel of 200 at alpha 128 gives
            // (25600 + 127) / 255 = 100.
            auto pre = [&](std::uint8_t c) { return static_cast<std::uint32_t>((c * p.a + 127) / 255); };
            // One native-endian 32-bit word per pixel, alpha in the top byte, as
            // CAIRO_FORMAT_ARGB32 stores it.
            row[x] = (std::uint32_t{p.a} << 24) | (pre(p.r) << 16) | (pre(p.g) << 8) | pre(p.b);
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

// Paints the background over the whole area, then centres vertically a stack of the icon and the
// wrapped text, with the spacing between them only when both are present.
void drawCover(GtkWidget* widget, cairo_t* cr, const CoverPicture& cover) {
    const double width = gtk_widget_get_allocated_width(widget);
    const double height = gtk_widget_get_allocated_height(widget);
    setSource(cr, cover.background);
    cairo_paint(cr);

    // The stack: the icon, then the text below it.
    cairo_surface_t* icon = cover.icon ? surfaceFromImage(*cover.icon) : nullptr;
    double iconWidth = 0, iconHeight = 0;
    if (icon) {
        const double w = cairo_image_surface_get_width(icon), h = cairo_image_surface_get_height(icon);
        // Fits the icon inside iconSize and keeps its aspect: a 256×128 bitmap into 64×64 scales
        // by min(0.25, 0.5), drawing 64×32.
        const double scale = std::min(cover.iconSize.width / w, cover.iconSize.height / h);
        iconWidth = w * scale;
        iconHeight = h * scale;
    }
    PangoLayout* layout = nullptr;
    int textWidth = 0, textHeight = 0;
    if (cover.text) {
        layout = gtk_widget_create_pango_layout(widget, cover.text->c_str());
        pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
        // Wraps to the width less 16 pixels on each side, never below 1 pixel, which matches the x
        // of 16 it is drawn at.
        pango_layout_set_width(layout, static_cast<int>(std::max(1.0, width - 32) * PANGO_SCALE));
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
    }
    const double stackHeight = iconHeight + (icon && layout ? cover.spacing : 0) + textHeight;
    // With a 32-pixel icon, spacing 8 and 40 pixels of text in a 400-pixel area, the stack is 80
    // tall and starts at 160.
    double top = (height - stackHeight) / 2;
    if (icon) {
        cairo_save(cr);
        cairo_translate(cr, (width - iconWidth) / 2, top);
        cairo_scale(cr, iconWidth / cairo_image_surface_get_width(icon), iconHeight / cairo_image_surface_get_height(icon));
        cairo_set_source_surface(cr, icon, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_paint(cr);
        cairo_restore(cr);
        cairo_surface_destroy(icon);
        top += iconHeight + (layout ? cover.spacing : 0);
    }
    if (layout) {
        // The layout is as wide as its wrap width; it centres its lines itself.
        setSource(cr, cover.textColor);
        cairo_move_to(cr, 16, top);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
    }
}

// A display is named when DISPLAY or WAYLAND_DISPLAY is set and non-empty.
bool displayNamed() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// The event's position in its toplevel GDK window, from the top left.
bool positionInToplevel(const GdkEvent* event, GdkWindow* toplevel, double& x, double& y) {
    // Events without coordinates (key events, for one) give false.
    if (!gdk_event_get_coords(event, &x, &y)) return false;
    GdkWindow* window = event->any.window;
    // Adds each window's offset within its parent on the way up, so the result is relative to the
    // toplevel; if the chain ends without reaching it, the result is false.
    while (window && window != toplevel) {
        gdk_window_coords_to_parent(window, x, y, &x, &y);
        window = gdk_window_get_effective_parent(window);
    }
    return window == toplevel;
}

}  // namespace

// Decided once per process: with no display named, GTK is never initialised, and a failed
// initialisation is not retried.
bool gtkDisplayAvailable() {
    static const bool available = [] {
        if (!displayNamed()) return false;
        // GTK would otherwise switch the whole process to the user's locale,
        // and with it how numbers are read and written everywhere.
        gtk_disable_setlocale();
        return static_cast<bool>(gtk_init_check(nullptr, nullptr));
    }();
    return available;
}

// The GObject signal handlers; `data` is the surface, whose signals are
// disconnected before it goes away.
struct GtkWindowSurfaceSignals {
    static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkWindowSurface*>(data);
        // The window's delegate decides; the model hides the window when it
        // closes, and GTK never destroys it.
        const auto keep = self->window_;
        // The shared pointer is copied so the model window stays alive through performClose
        // whatever the delegate does with it.
        keep->performClose();
        self->kick();
        // TRUE keeps GTK from destroying the window; what happens next is the model's decision,
        // announced through apply.
        return TRUE;
    }

    // The window manager took the window off the screen (an iconify).
    static gboolean unmapped(GtkWidget*, GdkEvent*, gpointer data) {
        // An unmap means the window manager carried out the iconify we asked for, so focus and map
        // events no longer need to be taken for one still pending.
        static_cast<GtkWindowSurface*>(data)->awaitingIconify_ = false;
        // FALSE lets GTK and other handlers see the event too.
        return FALSE;
    }

    static gboolean windowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* self = static_cast<GtkWindowSurface*>(data);
        // Only a change of the iconified bit matters here; maximise and other state changes are
        // ignored.
        if (!(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
        self->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        if (self->iconified_) self->awaitingIconify_ = false;
        Window& window = *self->window_;
        // Set while the model changes so applyVisibility leaves the window manager's state alone
        // instead of issuing the same iconify or restore again.
        self->fromGtk_ = true;
        if (self->iconified_ && window.isOrderedIn() && !window.isMiniaturized()) {
            window.miniaturize();
        } else if (!self->iconified_ && window.isMiniaturized()) {
            window.deminiaturize();
            window.makeKeyAndOrderFront();
        }
        self->fromGtk_ = false;
        return FALSE;
    }

    // The content's size: the window less any title bar drawn inside it
    // (a header bar).
    static void contentAllocated(GtkWidget*, GdkRectangle* allocation, gpointer data) {
        auto* self = static_cast<GtkWindowSurface*>(data);
        const Size size{static_cast<double>(allocation->width), static_cast<double>(allocation->height)};
        // Allocations of 1 pixel or less and unchanged sizes are ignored; fromGtk_ keeps apply
        // from resizing the window back to the size it just reported.
        if (size.width > 1 && size.height > 1 && size != self->window_->contentSize()) {
            self->fromGtk_ = true;
            self->window_->setContentSize(size);
            self->fromGtk_ = false;
        }
    }

    // Mapped or focused while the model has it in the task bar: the window
    // manager restored it, and the window-state change that says so was
    // lost between two quick changes (an iconify, then an activation).
    static gboolean restoredUnannounced(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkWindowSurface*>(data);
        Window& window = *self->window_;
        GdkWindow* gdkWindow = gtk_widget_get_window(widget);
        // An iconify of ours the window manager has not carried out yet
        // leaves the window mapped and focusable for a moment: not a restore.
        if (!window.isMiniaturized() || self->awaitingIconify_ || !gdkWindow || !gdk_window_is_viewable(gdkWindow) ||
            (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_ICONIFIED))
            return FALSE;
        self->iconified_ = false;
        self->fromGtk_ = true;
        window.deminiaturize();
        window.makeKeyAndOrderFront();
        self->fromGtk_ = false;
        return FALSE;
    }

    static gboolean focusIn(GtkWidget* widget, GdkEvent* event, gpointer data) {
        auto* self = static_cast<GtkWindowSurface*>(data);
        Window& window = *self->window_;
        // Focus while miniaturised goes through the same checks as a map: it may be a restore
        // whose state event never came.
        if (window.isMiniaturized()) return restoredUnannounced(widget, event, data);
        // A visible window gaining focus becomes the model's key window; fromGtk_ stops
        // applyVisibility from presenting it again.
        if (window.isVisible() && !window.isKeyWindow()) {
            self->fromGtk_ = true;
            window.makeKeyAndOrderFront();
            self->fromGtk_ = false;
        }
        return FALSE;
    }

    static gboolean drawBackground(GtkWidget*, cairo_t* cr, gpointer data) {
        auto* self = static_cast<GtkWindowSurface*>(data);
        setSource(cr, self->window_->backgroundColor());
        cairo_paint(cr);
        // TRUE ends the area's drawing with the model's background colour, set in the widget's own
        // coordinates.
        return TRUE;
    }

    static gboolean drawCover(GtkWidget* widget, cairo_t* cr, gpointer data) {
        auto* self = static_cast<GtkWindowSurface*>(data);
        if (self->cover_) halvo::drawCover(widget, cr, *self->cover_);
        return TRUE;
    }

    // Every GDK event of the process passes here before GTK delivers it.
    static void gdkEvent(GdkEvent* event, gpointer) {
        // An event the tap consumes never reaches GTK; any other is delivered as GTK would have
        // done without this handler.
        if (!consumedByTap(event)) gtk_main_do_event(event);
    }

    // Only scroll, pinch, button and motion events are offered, and only when they belong to a
    // registered surface and their position resolves inside its toplevel.
    static bool consumedByTap(const GdkEvent* event) {
        const auto& tap = inputTap();
        if (!tap) return false;
        SurfaceInputEvent input;
        switch (event->type) {
            case GDK_SCROLL: input.kind = SurfaceInputEvent::Kind::scroll; break;
            case GDK_TOUCHPAD_PINCH: input.kind = SurfaceInputEvent::Kind::magnify; break;
            case GDK_BUTTON_PRESS:
            case GDK_2BUTTON_PRESS:
            case GDK_3BUTTON_PRESS:
            case GDK_BUTTON_RELEASE:
            case GDK_MOTION_NOTIFY: input.kind = SurfaceInputEvent::Kind::pointer; break;
            default: return false;
        }
        GtkWindowSurface* surface = GtkWindowSurface::forGdkEvent(event);
        if (!surface) return false;
        GdkWindow* toplevel = gtk_widget_get_window(surface->gtkWindow_);
        double x = 0, yFromTop = 0;
        if (!positionInToplevel(event, toplevel, x, yFromTop)) return false;
        // In the content, below any title bar drawn inside the window.
        int contentX = 0, contentY = 0;
        // The window's origin in the content's coordinates, negative by the height of a header bar
        // above the content; it fails when the two widgets share no toplevel.
        if (!gtk_widget_translate_coordinates(surface->gtkWindow_, surface->layers_, 0, 0, &contentX, &contentY))
            return false;
        input.window = surface->window_.get();
        input.x = x + contentX;
        // Flipped to a bottom-left origin: with a 40-pixel header bar (contentY -40) and 600-pixel
        // content, a point 100 pixels below the window's top is 60 into the content and gives y
        // 540.
        input.y = gtk_widget_get_allocated_height(surface->layers_) - (yFromTop + contentY);

        if (event->type == GDK_SCROLL) {
            const GdkEventScroll& scroll = event->scroll;
            switch (scroll.direction) {
                // Discrete wheel steps give ±1, up being positive; smooth deltas are negated
                // because GDK counts downward as positive; left and right scrolls give 0.
                case GDK_SCROLL_UP: input.scrollingDeltaY = 1; break;
                case GDK_SCROLL_DOWN: input.scrollingDeltaY = -1; break;
                case GDK_SCROLL_SMOOTH: input.scrollingDeltaY = -scroll.delta_y; break;
                default: input.scrollingDeltaY = 0; break;
            }
            // A wheel click that GDK made up from a smooth scroll it also
            // delivers: the smooth one counts, this one only goes nowhere.
            if (gdk_event_get_pointer_emulated(const_cast<GdkEvent*>(event))) {
                input.emulated = true;
                input.scrollingDeltaY = 0;
            }
        } else if (event->type == GDK_TOUCHPAD_PINCH) {
            const GdkEventTouchpadPinch& pinch = event->touchpad_pinch;
            // GDK reports the scale since the pinch began; each event hands on only the change
            // since the last one, so updates at 1.1 and then 1.25 give 0.1 and then 0.15.
            switch (pinch.phase) {
                case GDK_TOUCHPAD_GESTURE_PHASE_BEGIN:
                    surface->pinchScale_ = 1;
                    input.magnification = pinch.scale - 1;
                    surface->pinchScale_ = pinch.scale;
                    break;
                case GDK_TOUCHPAD_GESTURE_PHASE_UPDATE:
                    input.magnification = pinch.scale - surface->pinchScale_;
                    surface->pinchScale_ = pinch.scale;
                    break;
                default:
                    // End or cancel resets the running scale and adds no magnification.
                    surface->pinchScale_ = 1;
                    break;
            }
        }
        const auto call = tap;  // the tap may replace itself
        return call(input);
    }
};


std::unique_ptr<GtkWindowSurface> GtkWindowSurface::make(std::shared_ptr<Window> window, Driver driver) {
    // Null without a model window or when GTK cannot reach a display.
    if (!window || !gtkDisplayAvailable()) return nullptr;
    // The event handler goes in once per process, only after GTK has been initialised, and stays
    // for the life of the process.
    static const bool tapInstalled = [] {
        gdk_event_handler_set(&GtkWindowSurfaceSignals::gdkEvent, nullptr, nullptr);
        return true;
    }();
    (void)tapInstalled;
    // Built in two steps because build hands `this` to signals, the registry and the observer,
    // which needs the object at its final address.
    auto surface = std::make_unique<GtkWindowSurface>(Passkey{}, std::move(window), std::move(driver));
    surface->build();
    return surface;
}

GtkWindowSurface::GtkWindowSurface(Passkey, std::shared_ptr<Window> window, Driver driver)
    : window_(std::move(window)), driver_(std::move(driver)) {}

// Orders the layers bottom to top: background as the overlay's main child, then the script
// container, then the cover; all three fill the window's content.
void GtkWindowSurface::build() {
    gtkWindow_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(gtkWindow_);
    const Size size = window_->contentSize();
    gtk_window_set_default_size(GTK_WINDOW(gtkWindow_), pixels(size.width), pixels(size.height));

    layers_ = gtk_overlay_new();
    background_ = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(layers_), background_);
    scriptContainer_ = gtk_overlay_new();
    gtk_widget_set_halign(scriptContainer_, GTK_ALIGN_FILL);
    gtk_widget_set_valign(scriptContainer_, GTK_ALIGN_FILL);
    gtk_overlay_add_overlay(GTK_OVERLAY(layers_), scriptContainer_);
    coverArea_ = gtk_drawing_area_new();
    gtk_widget_set_halign(coverArea_, GTK_ALIGN_FILL);
    gtk_widget_set_valign(coverArea_, GTK_ALIGN_FILL);
    gtk_overlay_add_overlay(GTK_OVERLAY(layers_), coverArea_);
    gtk_container_add(GTK_CONTAINER(gtkWindow_), layers_);
    gtk_widget_show_all(layers_);
    // No-show-all keeps a later show_all of the window from revealing the cover; only setCover
    // shows or hides it.
    gtk_widget_set_no_show_all(coverArea_, TRUE);
    gtk_widget_hide(coverArea_);

    g_signal_connect(background_, "draw", G_CALLBACK(GtkWindowSurfaceSignals::drawBackground), this);
    g_signal_connect(coverArea_, "draw", G_CALLBACK(GtkWindowSurfaceSignals::drawCover), this);
    g_signal_connect(gtkWindow_, "delete-event", G_CALLBACK(GtkWindowSurfaceSignals::deleteEvent), this);
    g_signal_connect(gtkWindow_, "window-state-event", G_CALLBACK(GtkWindowSurfaceSignals::windowState), this);
    g_signal_connect(layers_, "size-allocate", G_CALLBACK(GtkWindowSurfaceSignals::contentAllocated), this);
    g_signal_connect(gtkWindow_, "focus-in-event", G_CALLBACK(GtkWindowSurfaceSignals::focusIn), this);
    g_signal_connect(gtkWindow_, "map-event", G_CALLBACK(GtkWindowSurfaceSignals::restoredUnannounced), this);
    g_signal_connect(gtkWindow_, "unmap-event", G_CALLBACK(GtkWindowSurfaceSignals::unmapped), this);

    surfaces().push_back(this);
    // Every later model change goes through apply; the model observer is removed first in the
    // destructor.
    observation_ = window_->addObserver([this](Window&, WindowChange change) { apply(change); });
    // Pushes the current title, limits, appearance and visibility to GTK; the size was already
    // given as the default size above.
    for (auto change : {WindowChange::title, WindowChange::contentLimits, WindowChange::appearance,
                        WindowChange::visible})
        apply(change);
}

GtkWindowSurface::~GtkWindowSurface() {
    // Stops model notifications and event routing first, so no callback reaches a surface in
    // teardown.
    window_->removeObserver(observation_);
    auto& all = surfaces();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    g_signal_handlers_disconnect_by_data(gtkWindow_, this);
    g_signal_handlers_disconnect_by_data(layers_, this);
    g_signal_handlers_disconnect_by_data(background_, this);
    g_signal_handlers_disconnect_by_data(coverArea_, this);
    // Views placed in the container hold their own references and may
    // outlive the window: they are taken out, not destroyed with it.
    GList* children = gtk_container_get_children(GTK_CONTAINER(scriptContainer_));
    for (GList* child = children; child; child = child->next) {
        GtkWidget* widget = GTK_WIDGET(child->data);
        // A temporary reference keeps each view alive across its removal, so only the references
        // its owners hold remain.
        g_object_ref(widget);
        gtk_container_remove(GTK_CONTAINER(scriptContainer_), widget);
        g_object_unref(widget);
    }
    g_list_free(children);
    // Destroys the window for everyone, then drops the reference build sank; the kick lets the
    // driver see the window is gone.
    gtk_widget_destroy(gtkWindow_);
    g_object_unref(gtkWindow_);
    kick();
}

void GtkWindowSurface::kick() const {
    // A driver without a kick makes this a no-op.
    if (driver_.kick) driver_.kick();
}

bool GtkWindowSurface::isOnScreen() const { return gtk_widget_get_mapped(gtkWindow_); }

// The window's X11 id, or 0 when GDK is not on X11 or the window has no GdkWindow yet.
unsigned long GtkWindowSurface::xid() const {
#ifdef GDK_WINDOWING_X11
    GdkWindow* window = gtk_widget_get_window(gtkWindow_);
    if (window && GDK_IS_X11_WINDOW(window)) return gdk_x11_window_get_xid(window);
#endif
    return 0;
}

// Matches the toplevel of the event's window against each registered surface's GdkWindow; null for
// no event window or a window no surface owns.
GtkWindowSurface* GtkWindowSurface::forGdkEvent(const GdkEvent* event) {
    if (!event || !event->any.window) return nullptr;
    GdkWindow* toplevel = gdk_window_get_toplevel(event->any.window);
    for (auto* surface : surfaces())
        if (gtk_widget_get_window(surface->gtkWindow_) == toplevel) return surface;
    return nullptr;
}

void GtkWindowSurface::setInputTap(InputTap tap) { inputTap() = std::move(tap); }

// Shows the cover area and queues a redraw for a picture, hides it for none; the picture is read
// at draw time.
void GtkWindowSurface::setCover(std::optional<CoverPicture> cover) {
    cover_ = std::move(cover);
    if (cover_) {
        gtk_widget_show(coverArea_);
        gtk_widget_queue_draw(coverArea_);
    } else {
        gtk_widget_hide(coverArea_);
    }
    kick();
}

void GtkWindowSurface::applyLimits() {
    GdkGeometry geometry{};
    // The minimum is always hinted, rounded and clamped at 0; the maximum is hinted only when both
    // sides are below kNoLimit, so a limit on one side alone sets no maximum.
    int hints = GDK_HINT_MIN_SIZE;
    const Size min = window_->contentMinSize();
    const Size max = window_->contentMaxSize();
    geometry.min_width = std::max(0, static_cast<int>(std::lround(min.width)));
    geometry.min_height = std::max(0, static_cast<int>(std::lround(min.height)));
    if (max.width < kNoLimit && max.height < kNoLimit) {
        hints |= GDK_HINT_MAX_SIZE;
        geometry.max_width = pixels(max.width);
        geometry.max_height = pixels(max.height);
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(gtkWindow_), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

void GtkWindowSurface::applyVisibility() {
    Window& window = *window_;
    // A window not ordered in is just hidden, whatever its miniaturised or key state.
    if (!window.isOrderedIn()) {
        gtk_widget_hide(gtkWindow_);
        return;
    }
    if (!gtk_widget_get_visible(gtkWindow_)) gtk_widget_show(gtkWindow_);
    // What the window manager just did is already on screen: handing it
    // back would undo it (a minimise answered by a restore).
    if (fromGtk_) return;
    if (window.isMiniaturized()) {
        // Iconify is asked for only once: awaitingIconify_ marks it pending until the window
        // manager confirms it by a state change or an unmap.
        if (!iconified_) {
            awaitingIconify_ = true;
            gtk_window_iconify(GTK_WINDOW(gtkWindow_));
        }
        return;
    }
    awaitingIconify_ = false;
    if (iconified_) gtk_window_deiconify(GTK_WINDOW(gtkWindow_));
    // Only the key window is raised and focused; other visible windows keep their stacking.
    if (window.isKeyWindow()) gtk_window_present(GTK_WINDOW(gtkWindow_));
}

void GtkWindowSurface::apply(WindowChange change) {
    switch (change) {
        case WindowChange::title:
            gtk_window_set_title(GTK_WINDOW(gtkWindow_), window_->title().c_str());
            break;
        case WindowChange::contentSize: {
            // A size GTK itself reported is not sent back, and no kick follows.
            if (fromGtk_) return;
            const Size size = window_->contentSize();
            gtk_window_set_default_size(GTK_WINDOW(gtkWindow_), pixels(size.width), pixels(size.height));
            // The default size and a resize together cover a window not yet shown and one already
            // on screen.
            gtk_window_resize(GTK_WINDOW(gtkWindow_), pixels(size.width), pixels(size.height));
            break;
        }
        case WindowChange::contentLimits:
            applyLimits();
            break;
        case WindowChange::backgroundColor:
            gtk_widget_queue_draw(background_);
            break;
        case WindowChange::appearance:
            // GTK's setting is the process's: the one window decides it.
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                         window_->appearance() == Appearance::darkAqua ? TRUE : FALSE, nullptr);
            break;
        case WindowChange::visible:
        case WindowChange::miniaturized:
        case WindowChange::key:
            applyVisibility();
            break;
        case WindowChange::delegate:
            // A new delegate changes nothing in GTK, so it skips the kick as well.
            return;
    }
    kick();
}

std::shared_ptr<Image> GtkWindowSurface::capture() {
    // Null for a window not on screen or whose content has no size.
    if (!gtk_widget_get_mapped(gtkWindow_)) return nullptr;
    // A layout GTK has not made yet (a view just shown or moved) is made now.
    gtk_container_check_resize(GTK_CONTAINER(gtkWindow_));
    // The content, without a title bar drawn inside the window.
    const int width = gtk_widget_get_allocated_width(layers_);
    const int height = gtk_widget_get_allocated_height(layers_);
    if (width <= 0 || height <= 0) return nullptr;
    // The content's widgets drawn anew into memory, as they are on screen
    // now: the window's own drawing and each view's, web pages included.
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(image);
    // Draws only the overlay stack, so a header bar above the content is left out.
    gtk_widget_draw(layers_, cr);
    cairo_destroy(cr);
    cairo_surface_flush(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    const int w = width, h = height;
    Bitmap bitmap(w, h);
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < w; ++x) {
            const std::uint32_t p = row[x];
            const unsigned a = p >> 24;
            auto straight = [a](unsigned c) {
                // Undoes cairo's premultiplication, rounding and capping at 255: a channel of 100
                // at alpha 128 gives (25500 + 64) / 128 = 199; fully transparent pixels become 0.
                return static_cast<std::uint8_t>(a == 0 ? 0 : std::min(255u, (c * 255 + a / 2) / a));
            };
            bitmap.setPixel(x, y, {straight((p >> 16) & 0xFF), straight((p >> 8) & 0xFF), straight(p & 0xFF),
                                   static_cast<std::uint8_t>(a)});
        }
    }
    cairo_surface_destroy(image);
    return Image::withBitmap(std::move(bitmap), Size{static_cast<double>(w), static_cast<double>(h)});
}

}  // namespace halvo
