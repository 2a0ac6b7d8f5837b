/*
 * Tests the drawing layer: bitmaps, a current graphics context with blend modes and stacks of
 * saved state and transparency layers, images that draw from bitmaps or from a handler, the tray
 * icon's tinting, the status bar's colouring of templates, and PNG files. templateBitmap builds a
 * ringed test pattern at a given side. trayTemplate puts a 22- and a 44-pixel copy of it in one
 * 22-point image. tinted wraps an image in a handler that inks it. Each test renders through these
 * helpers and compares pixels with values worked out from the pattern.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>

#include "Platform/AppKit/GraphicsContext.h"
#include "Platform/AppKit/Image.h"
#include "Platform/AppKit/Png.h"
#include "Platform/AppKit/StatusBar.h"

namespace halvo {
namespace {

std::uint8_t to8(double v) { return static_cast<std::uint8_t>(std::lround(v * 255)); }

// A 22-point template: a ring of opaque pixels, a soft edge, holes.
Bitmap templateBitmap(int side) {
    Bitmap bitmap(side, side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // Chebyshev distance from the centre, scaled by integer division to 0–10 at either
            // side. At side 22, x = 0 gives 21 * 11 / 22 = 10 and x = 10 gives 1 * 11 / 22 = 0. At
            // side 44, x = 0 gives 43 * 11 / 44 = 10, so both sizes draw the same rings.
            const int d = std::max(std::abs(2 * x - side + 1), std::abs(2 * y - side + 1)) * 11 / side;
            std::uint8_t alpha = 0;
            // Rings 8 and up are opaque, 7 and 6 are soft, and ring 2 has alpha 1. That is nearly
            // invisible but not zero, so it must still take the ink. Every other ring is a hole.
            if (d >= 8) alpha = 255;
            else if (d == 7) alpha = 128;
            else if (d == 6) alpha = 64;
            else if (d == 2) alpha = 1;
            // The template's colour is irrelevant; make it uneven to prove it.
            bitmap.setPixel(x, y, {static_cast<std::uint8_t>(x * 9), 0, static_cast<std::uint8_t>(y * 7), alpha});
        }
    return bitmap;
}

// What a drawn template looks like: fully transparent pixels carry no colour.
Bitmap drawn(Bitmap bitmap) {
    // The expected image for a plain render, which yields all-zero pixels wherever alpha is 0
    // whatever colour the source bitmap held there.
    for (int y = 0; y < bitmap.height(); ++y)
        for (int x = 0; x < bitmap.width(); ++x)
            if (bitmap.pixel(x, y).a == 0) bitmap.setPixel(x, y, {});
    return bitmap;
}

// The tray icon's drawing: the template, then the ink source-atop.
std::shared_ptr<Image> tinted(std::shared_ptr<Image> templ, Color ink) {
    // The lambda holds its own copy of the template's shared_ptr, so the template lives as long as
    // the tinted image.
    return std::make_shared<Image>(templ->size(), false, [templ, ink](Rect rect) {
        GraphicsContext* context = GraphicsContext::current();
        // Without a current context the handler reports failure, as a plain image's draw does.
        if (!context) return false;
        context->saveGState();
        // The layer confines source-atop to the template's own pixels. Without it the fill would
        // also ink whatever the context already held beneath.
        context->beginTransparencyLayer();
        templ->draw(rect);
        context->setBlendMode(BlendMode::sourceAtop);
        context->setFillColor(ink);
        context->fill(rect);
        context->endTransparencyLayer();
        // Pairs with saveGState, so the blend mode and fill colour set here do not leak into the
        // caller's drawing.
        context->restoreGState();
        return true;
    });
}

// Both representations claim 22 points, so the 44-pixel one is the one chosen when rendering at
// scale 2.
std::shared_ptr<Image> trayTemplate() {
    auto image = std::make_shared<Image>(Size{22, 22});
    image->addRepresentation({templateBitmap(22), {22, 22}});
    image->addRepresentation({templateBitmap(44), {22, 22}});
    return image;
}

// Each non-zero alpha, even alpha 1, must carry the full ink colour unscaled by alpha, and each
// alpha 0 must come out all zero. `inked` keeps the loop from passing with nothing checked.
TEST(Tinting, OnlyOpaquePixelsTakeTheInkAndAlphaIsUnchanged) {
    const Color ink = Color::sRGB(0.24, 0.86, 0.72);
    auto icon = tinted(trayTemplate(), ink);
    for (double scale : {1.0, 2.0}) {
        const Bitmap out = icon->render(scale);
        const Bitmap templ = templateBitmap(static_cast<int>(22 * scale));
        ASSERT_EQ(out.width(), templ.width());
        ASSERT_EQ(out.height(), templ.height());
        int inked = 0;
        for (int y = 0; y < out.height(); ++y)
            for (int x = 0; x < out.width(); ++x) {
                const Rgba8 p = out.pixel(x, y);
                const std::uint8_t alpha = templ.pixel(x, y).a;
                ASSERT_EQ(p.a, alpha) << x << "," << y << " @" << scale;
                if (alpha == 0) {
                    ASSERT_EQ(p, (Rgba8{0, 0, 0, 0})) << x << "," << y;
                } else {
                    ASSERT_EQ(p, (Rgba8{to8(ink.red), to8(ink.green), to8(ink.blue), alpha})) << x << "," << y;
                    ++inked;
                }
            }
        EXPECT_GT(inked, 0);
    }
}

// Over opaque blue, each pixel should be ink * a + blue * (1 - a). With a = 128/255, red is
// to8(0.97 * 0.502) = 124 and blue is to8(0.34 * 0.502 + 0.498) = 170. Inking the background would
// instead give the ink's red everywhere.
TEST(Tinting, TheLayerKeepsTheInkOffWhatLiesBelow) {
    const Color ink = Color::sRGB(0.97, 0.40, 0.34);
    GraphicsContext context(22, 22);
    // The scope makes `context` current, which the tinted image's draw requires to succeed.
    GraphicsContext::CurrentScope current(&context);
    context.setFillColor(Color::sRGB(0, 0, 1));
    context.fill({0, 0, 22, 22});  // an opaque blue background
    ASSERT_TRUE(tinted(trayTemplate(), ink)->draw({0, 0, 22, 22}));
    const Bitmap out = context.makeBitmap();
    const Bitmap templ = templateBitmap(22);
    for (int y = 0; y < 22; ++y)
        for (int x = 0; x < 22; ++x) {
            const Rgba8 p = out.pixel(x, y);
            const double a = templ.pixel(x, y).a / 255.0;
            ASSERT_EQ(p.a, 255);
            ASSERT_EQ(p.r, to8(ink.red * a)) << x << "," << y;
            ASSERT_EQ(p.b, to8(ink.blue * a + (1 - a))) << x << "," << y;
        }
}

// By default the bar colours a template white. Pixel (0, 0) lies in the opaque outer ring and (11,
// 11) in the central hole. In aqua it turns black, and a non-template image renders unchanged.
TEST(Tinting, TemplatesTakeTheBarsColour) {
    auto templ = trayTemplate();
    templ->setTemplate(true);
    StatusBar bar;
    const Bitmap dark = bar.renderButtonImage(*templ, 1);
    EXPECT_EQ(dark.pixel(0, 0), (Rgba8{255, 255, 255, 255}));
    EXPECT_EQ(dark.pixel(11, 11), (Rgba8{0, 0, 0, 0}));
    bar.setAppearance(Appearance::aqua);
    EXPECT_EQ(bar.renderButtonImage(*templ, 1).pixel(0, 0), (Rgba8{0, 0, 0, 255}));
    templ->setTemplate(false);
    EXPECT_EQ(bar.renderButtonImage(*templ, 1), templ->render(1));
}

// Expected values over green at alpha 0.5, stored unpremultiplied. For normal with red at 0.5,
// alpha is 0.5 + 0.5 * 0.5 = 0.75, giving 191. Red is 0.5 / 0.75, giving 170, and green is 0.25 /
// 0.75, giving 85. Source-atop keeps the destination's alpha of 128. A tolerance of 1 allows for
// rounding.
TEST(GraphicsContext, BlendModesOnOnePixel) {
    struct Case {
        BlendMode mode;
        Color source;
        Rgba8 expected;  // over a half-transparent green pixel
    } cases[] = {
        {BlendMode::normal, Color::sRGB(1, 0, 0, 1), {255, 0, 0, 255}},
        {BlendMode::normal, Color::sRGB(1, 0, 0, 0.5), {170, 85, 0, 191}},
        {BlendMode::copy, Color::sRGB(1, 0, 0, 0.5), {255, 0, 0, 128}},
        {BlendMode::sourceAtop, Color::sRGB(1, 0, 0, 1), {255, 0, 0, 128}},
        {BlendMode::sourceAtop, Color::sRGB(1, 0, 0, 0.5), {128, 128, 0, 128}},
        {BlendMode::clear, Color::sRGB(1, 0, 0, 1), {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        GraphicsContext context(1, 1);
        context.setFillColor(Color::sRGB(0, 1, 0, 0.5));
        context.fill({0, 0, 1, 1});
        context.setBlendMode(c.mode);
        context.setFillColor(c.source);
        context.fill({0, 0, 1, 1});
        const Rgba8 p = context.makeBitmap().pixel(0, 0);
        EXPECT_NEAR(p.r, c.expected.r, 1) << static_cast<int>(c.mode);
        EXPECT_NEAR(p.g, c.expected.g, 1) << static_cast<int>(c.mode);
        EXPECT_NEAR(p.b, c.expected.b, 1) << static_cast<int>(c.mode);
        EXPECT_NEAR(p.a, c.expected.a, 1) << static_cast<int>(c.mode);
    }
}

// A new layer starts with the normal blend mode, and ending it brings back the state from before
// it. restoreGState and endTransparencyLayer with nothing left to pop change nothing.
TEST(GraphicsContext, StateAndLayerStacks) {
    GraphicsContext context(2, 2);
    context.setBlendMode(BlendMode::copy);
    context.saveGState();
    context.setBlendMode(BlendMode::sourceAtop);
    context.setFillColor(Color::sRGB(1, 0, 0));
    context.beginTransparencyLayer();
    EXPECT_EQ(context.blendMode(), BlendMode::normal);  // a layer starts plain
    EXPECT_EQ(context.transparencyLayerDepth(), 1u);
    context.endTransparencyLayer();
    EXPECT_EQ(context.blendMode(), BlendMode::sourceAtop);
    context.restoreGState();
    EXPECT_EQ(context.blendMode(), BlendMode::copy);
    context.restoreGState();  // unbalanced: ignored
    context.endTransparencyLayer();
    EXPECT_EQ(context.transparencyLayerDepth(), 0u);

    // Rectangles are unflipped: y = 0 is the bottom row.
    context.setBlendMode(BlendMode::normal);
    context.setFillColor(Color::sRGB(1, 1, 1));
    // A rectangle at y = 0 with height 1 lands in the bitmap's last row (row 1), because
    // makeBitmap lists rows from the top.
    context.fill({0, 0, 2, 1});
    const Bitmap out = context.makeBitmap();
    EXPECT_EQ(out.pixel(0, 1).a, 255);
    EXPECT_EQ(out.pixel(0, 0).a, 0);
}

// bestRepresentation gives 22 for 22. For 30 it gives 44, the smallest that covers the request,
// and for 100 it gives the largest one. render(scale) picks the same way.
TEST(Image, DrawsOnlyIntoACurrentContextAndPicksTheRightBitmap) {
    auto image = trayTemplate();
    EXPECT_EQ(GraphicsContext::current(), nullptr);
    EXPECT_FALSE(image->draw({0, 0, 22, 22}));
    EXPECT_EQ(image->bestRepresentation(22, 22)->bitmap.width(), 22);
    EXPECT_EQ(image->bestRepresentation(30, 30)->bitmap.width(), 44);
    EXPECT_EQ(image->bestRepresentation(100, 100)->bitmap.width(), 44);
    EXPECT_EQ(image->render(2), drawn(templateBitmap(44)));
    EXPECT_EQ(image->render(1), drawn(templateBitmap(22)));
    EXPECT_EQ(Image(Size{22, 22}).render(1), Bitmap(22, 22));  // no bitmap: transparent

    bool sawContext = false;
    // The handler gets the rect in points (4 × 4) while render(3) yields 12 pixels. A context is
    // current only during the render.
    Image handler(Size{4, 4}, false, [&](Rect rect) {
        sawContext = GraphicsContext::current() != nullptr;
        EXPECT_EQ(rect, (Rect{0, 0, 4, 4}));
        return true;
    });
    EXPECT_EQ(handler.render(3).width(), 12);
    EXPECT_TRUE(sawContext);
    EXPECT_EQ(GraphicsContext::current(), nullptr);

    // Scaling a single pixel up fills the target.
    Bitmap dot(1, 1);
    dot.setPixel(0, 0, {10, 20, 30, 255});
    GraphicsContext context(4, 4);
    // Drawing a 1 × 1 bitmap into a 4 × 4 rect fills each target pixel, so an inner one such as
    // (3, 2) holds the dot's colour.
    context.drawBitmap(dot, {0, 0, 4, 4});
    EXPECT_EQ(context.makeBitmap().pixel(3, 2), (Rgba8{10, 20, 30, 255}));
}

TEST(Png, RoundTripsAndRefusesBadInput) {
    Bitmap bitmap(5, 3);
    bitmap.setPixel(0, 0, {255, 0, 0, 255});
    bitmap.setPixel(4, 2, {1, 2, 3, 128});
    bitmap.setPixel(2, 1, {200, 100, 50, 7});
    auto bytes = encodePng(bitmap);
    ASSERT_TRUE(bytes);
    // Bytes 1–3 of the standard PNG signature are the letters "PNG".
    EXPECT_EQ(bytes->substr(1, 3), "PNG");
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    EXPECT_EQ(decodePng({data, bytes->size()}), bitmap);

    EXPECT_FALSE(decodePng({data, bytes->size() / 2}));  // truncated
    const std::string junk = "not a png at all";
    EXPECT_FALSE(decodePng({reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()}));
    EXPECT_FALSE(decodePng({}));
    EXPECT_FALSE(encodePng(Bitmap()));

    // Encoding a side above kMaxPngSide succeeds, but decoding refuses it, so oversized files are
    // stopped when read.
    auto wide = encodePng(Bitmap(kMaxPngSide + 1, 1));
    ASSERT_TRUE(wide);
    EXPECT_FALSE(decodePng({reinterpret_cast<const std::uint8_t*>(wide->data()), wide->size()}));

    // Keying the directory by process id keeps concurrent test runs from sharing files.
    const auto dir = std::filesystem::temp_directory_path() / ("halvo-png-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // writePng's result tests false when the write succeeds.
    ASSERT_FALSE(writePng(dir / "icon.png", bitmap));
    EXPECT_EQ(readPng(dir / "icon.png"), bitmap);
    auto image = Image::fromPngFile(dir / "icon.png");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (Size{5, 3}));
    EXPECT_EQ(Image::fromPngFile(dir / "missing.png"), nullptr);
    // Reading a directory as a PNG fails rather than yielding a bitmap.
    EXPECT_FALSE(readPng(dir));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvo
