// The window on a real X display (Xvfb in the test run): what the X server
// and a window manager see of it, the close button, the cover, pictures of
// it and the input tap. GLib is stepped here by the test itself.
#include "Platform/AppKit/GtkWindowSurface.h"
#include "Platform/AppKit/Png.h"

#include <gtest/gtest.h>
#include "Platform/AppKit/tests/GtkDisplayTesting.h"

#include <chrono>
#include <functional>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GTK's libraries are built without frame pointers: full unwinding lets
// leak reports reach the frames cmake/lsan-suppressions.txt names.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

namespace halvo {
namespace {

// Counts close requests and answers each with `allow`. Because `allow` starts false, the first
// close is refused.
class CountingDelegate : public WindowDelegate {
public:
    bool windowShouldClose(Window&) override {
        ++asked;
        return allow;
    }
    int asked = 0;
    bool allow = false;
};

using testing::colorShare;
using testing::pumpFor;
using testing::pumpUntil;
using testing::xDisplay;

XWindowAttributes attributes(unsigned long xid) { return testing::xAttributes(xid); }
double share(const Image& image, Color c) { return colorShare(image, c); }

// Each test gets a window with a GTK surface on the real display. The test is skipped when no X
// display is usable.
class GtkWindowSurfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testing::xDisplayUnavailable()) GTEST_SKIP() << *why;
        // The initial 500 × 800 differs from the 420 × 740 that configureAndShow sets. That way
        // the wait can tell when the new size has reached the X server.
        window_ = Window::make({500, 800}, "");
        surface_ = GtkWindowSurface::make(window_, {});
        ASSERT_TRUE(surface_);
        window_->setDelegate(delegate_);
        // Keeping the window after a close lets the close test order it in again.
        window_->setReleasedWhenClosed(false);  // as the desktop host keeps the main window
    }
    void TearDown() override {
        // The tap is static and test lambdas capture locals by reference, so it must be cleared
        // before those locals go out of scope.
        GtkWindowSurface::setInputTap(nullptr);
        surface_.reset();
        // Gives GTK time to handle the surface's teardown. This is skipped when SetUp skipped for
        // lack of a display.
        if (gtkDisplayAvailable()) pumpFor(std::chrono::milliseconds(20));
    }

    // As the desktop host configures the main window.
    void configureAndShow() {
        window_->setContentMinSize({390, 680});
        window_->setContentMaxSize({460, 900});
        window_->setContentSize({420, 740});
        window_->setTitle("HalvoVPN");
        window_->setBackgroundColor(Color::rgb255(13, 23, 28));
        window_->setAppearance(Appearance::darkAqua);
        window_->makeKeyAndOrderFront();
        // Mapping and resizing reach the X server asynchronously. The test waits until the server
        // reports the window viewable at the configured width.
        ASSERT_TRUE(pumpUntil([&] {
            return surface_->isOnScreen() && surface_->xid() != 0 &&
                   attributes(surface_->xid()).map_state == IsViewable && attributes(surface_->xid()).width == 420;
        }));
    }

    std::shared_ptr<Window> window_;
    std::shared_ptr<CountingDelegate> delegate_ = std::make_shared<CountingDelegate>();
    std::unique_ptr<GtkWindowSurface> surface_;
};

TEST_F(GtkWindowSurfaceTest, TheXServerShowsTheWindowWithItsTitleSizeAndLimits) {
    EXPECT_FALSE(surface_->isOnScreen());  // ordered out until shown
    configureAndShow();
    const unsigned long xid = surface_->xid();
    const XWindowAttributes shown = attributes(xid);
    EXPECT_EQ(shown.width, 420);
    EXPECT_EQ(shown.height, 740);

    XSizeHints hints{};
    long supplied = 0;
    // The content min and max sizes must reach the window manager as WM normal hints.
    ASSERT_TRUE(XGetWMNormalHints(xDisplay(), xid, &hints, &supplied));
    ASSERT_TRUE(hints.flags & PMinSize);
    ASSERT_TRUE(hints.flags & PMaxSize);
    EXPECT_EQ(hints.min_width, 390);
    EXPECT_EQ(hints.min_height, 680);
    EXPECT_EQ(hints.max_width, 460);
    EXPECT_EQ(hints.max_height, 900);

    char* name = nullptr;
    ASSERT_TRUE(XFetchName(xDisplay(), xid, &name));
    EXPECT_STREQ(name, "HalvoVPN");
    XFree(name);

    // The dark appearance is checked through GTK's global prefer-dark-theme setting.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_TRUE(dark);

    window_->orderOut();
    EXPECT_TRUE(pumpUntil([&] { return attributes(xid).map_state == IsUnmapped; }));
    EXPECT_FALSE(surface_->isOnScreen());
    window_->makeKeyAndOrderFront();
    EXPECT_TRUE(pumpUntil([&] { return attributes(xid).map_state == IsViewable; }));
}

TEST_F(GtkWindowSurfaceTest, TheWindowManagersCloseAsksTheDelegateAndNeverDestroysTheWindow) {
    configureAndShow();
    const unsigned long xid = surface_->xid();
    auto sendClose = [&] { testing::sendWindowManagerClose(xid); };
    sendClose();
    // The refused close must reach the delegate exactly once. The following pause checks that the
    // window stays mapped afterwards too.
    ASSERT_TRUE(pumpUntil([&] { return delegate_->asked == 1; }));
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(attributes(xid).map_state, IsViewable);  // the delegate kept it
    EXPECT_TRUE(window_->isVisible());

    delegate_->allow = true;
    sendClose();
    ASSERT_TRUE(pumpUntil([&] { return delegate_->asked == 2; }));
    // An allowed close orders the window out and unmaps it, but the window and its X window
    // remain, so it can be shown again.
    EXPECT_FALSE(window_->isOrderedIn());
    EXPECT_TRUE(pumpUntil([&] { return attributes(xid).map_state == IsUnmapped; }));
    // Hidden, not gone: it shows again.
    window_->makeKeyAndOrderFront();
    EXPECT_TRUE(pumpUntil([&] { return attributes(xid).map_state == IsViewable; }));
}

TEST_F(GtkWindowSurfaceTest, TheCoverIsDrawnOverTheContentUntilItLifts) {
    configureAndShow();
    // Something of the script's behind the cover.
    GtkWidget* content = gtk_drawing_area_new();
    // Paints the whole drawing area one colour, so any uncovered content shows up in the colour
    // share.
    g_signal_connect(content, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                         cairo_set_source_rgb(cr, 0.8, 0.2, 0.1);
                         cairo_paint(cr);
                         return TRUE;
                     }),
                     nullptr);
    gtk_overlay_add_overlay(GTK_OVERLAY(surface_->scriptContainer()), content);
    gtk_widget_show(content);

    const Color coverColor = Color::rgb255(7, 20, 21);
    const Color contentColor{0.8, 0.2, 0.1, 1};
    CoverPicture cover;
    cover.background = coverColor;
    surface_->setCover(cover);
    std::shared_ptr<Image> picture;
    // Captures repeatedly until more than 99% of pixels match the cover colour. When this fails,
    // the last picture is written out as a debug PNG.
    const bool covered = pumpUntil([&] {
        picture = surface_->capture();
        return picture && share(*picture, coverColor) > 0.99;
    });
    if (!covered && picture) (void)writePng("/tmp/halvo-cover-debug.png", picture->representations().front().bitmap);
    ASSERT_TRUE(covered);
    // The picture is 420 pixels wide, the window's content width.
    EXPECT_EQ(picture->representations().front().bitmap.width(), 420);
    EXPECT_EQ(share(*picture, contentColor), 0);

    cover.text = "HalvoVPN could not start. Quit and try again.";
    surface_->setCover(cover);
    ASSERT_TRUE(pumpUntil([&] {
        picture = surface_->capture();
        // With text on the cover, some white pixels appear: more than 0.05% of them, while more
        // than 90% still match the cover colour.
        return picture && share(*picture, Color{1, 1, 1, 1}) > 0.0005;
    }));
    EXPECT_GT(share(*picture, coverColor), 0.9);

    surface_->setCover(std::nullopt);
    // With the cover removed, the content's colour must fill more than 99% of the picture.
    ASSERT_TRUE(pumpUntil([&] {
        picture = surface_->capture();
        return picture && share(*picture, contentColor) > 0.99;
    }));
    EXPECT_FALSE(surface_->cover());
}

TEST_F(GtkWindowSurfaceTest, ScrollsAndPointerEventsPassTheTapInWindowCoordinates) {
    configureAndShow();
    std::vector<SurfaceInputEvent> seen;
    bool consume = true;
    // The tap sees each event, and its return value, here true, tells the surface whether the
    // event was consumed.
    GtkWindowSurface::setInputTap([&](const SurfaceInputEvent& event) {
        seen.push_back(event);
        return consume;
    });
    auto put = [&](GdkScrollDirection direction, double deltaY) {
        GdkEvent* event = gdk_event_new(GDK_SCROLL);
        // The extra reference balances the one gdk_event_free drops on the event's window.
        event->scroll.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(surface_->gtkWindow())));
        event->scroll.x = 100;
        event->scroll.y = 40;  // from the top
        event->scroll.direction = direction;
        event->scroll.delta_y = deltaY;
        gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
        gdk_event_put(event);
        gdk_event_free(event);
    };
    put(GDK_SCROLL_UP, 0);
    put(GDK_SCROLL_SMOOTH, 2.5);
    ASSERT_TRUE(pumpUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen[0].kind, SurfaceInputEvent::Kind::scroll);
    EXPECT_EQ(seen[0].window, window_.get());
    EXPECT_DOUBLE_EQ(seen[0].x, 100);
    // The tap gets bottom-up coordinates: y = 40 from the top of a 740-high window becomes 740 -
    // 40 = 700.
    EXPECT_DOUBLE_EQ(seen[0].y, 740 - 40);
    // A discrete scroll up becomes a delta of +1, and a smooth delta of 2.5 arrives with its sign
    // flipped as -2.5.
    EXPECT_DOUBLE_EQ(seen[0].scrollingDeltaY, 1);
    EXPECT_DOUBLE_EQ(seen[1].scrollingDeltaY, -2.5);

    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    press->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(surface_->gtkWindow())));
    press->button.x = 10;
    press->button.y = 730;
    press->button.button = 1;
    gdk_event_set_device(press, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gdk_event_put(press);
    gdk_event_free(press);
    ASSERT_TRUE(pumpUntil([&] { return seen.size() >= 3; }));
    EXPECT_EQ(seen[2].kind, SurfaceInputEvent::Kind::pointer);
    // The press at 730 from the top arrives as 740 - 730 = 10.
    EXPECT_DOUBLE_EQ(seen[2].y, 10);
}

// The in-memory surface stores the cover but is never on screen and captures no picture.
TEST(InMemoryWindowSurface, KeepsTheCoverAndHasNoPicture) {
    auto window = Window::make({420, 740});
    auto surface = makeInMemoryWindowSurface(window);
    EXPECT_EQ(surface->window(), window);
    EXPECT_FALSE(surface->isOnScreen());
    surface->setCover(CoverPicture{});
    EXPECT_TRUE(surface->cover());
    EXPECT_EQ(surface->capture(), nullptr);
}

}  // namespace
}  // namespace halvo
