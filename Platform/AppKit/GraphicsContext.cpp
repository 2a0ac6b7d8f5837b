/*
 * Draws fills and bitmaps into premultiplied floating-point pixels held in a stack of layers: the
 * bottom one is the surface, and each open transparency layer sits above it. Each draw turns a
 * point rectangle into clipped top-down pixel rows and combines every pixel with composite() under
 * the current blend mode, taken from a stackable state of blend mode and fill colour. Ending a
 * layer composites it down and restores the state its begin saved, so begins and ends must pair.
 * makeBitmap() turns only the bottom layer into 8-bit straight RGBA.
 */
#include "Platform/AppKit/GraphicsContext.h"

#include <algorithm>
#include <cmath>

#include "Platform/AppKit/Image.h"

namespace halvo {

namespace {

// Each thread has its own current context; CurrentScope keeps the previous one and puts it back,
// so scopes nest.
thread_local GraphicsContext* currentContext = nullptr;

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

// Negative pixel sizes become 0 and a non-positive scale becomes 1. This keeps later divisions by
// scale defined, and the surface layer pushed here is never popped, so layers_ is never empty.
GraphicsContext::GraphicsContext(int pixelWidth, int pixelHeight, double scale)
    : width_(std::max(0, pixelWidth)), height_(std::max(0, pixelHeight)), scale_(scale > 0 ? scale : 1.0) {
    layers_.push_back(Layer{std::vector<Pixel>(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)),
                            BlendMode::normal});
}

GraphicsContext* GraphicsContext::current() { return currentContext; }

GraphicsContext::CurrentScope::CurrentScope(GraphicsContext* context) : previous_(currentContext) {
    currentContext = context;
}

GraphicsContext::CurrentScope::~CurrentScope() { currentContext = previous_; }

void GraphicsContext::saveGState() { saved_.push_back(state_); }

void GraphicsContext::restoreGState() {
    if (saved_.empty()) return;
    state_ = saved_.back();
    saved_.pop_back();
}

void GraphicsContext::beginTransparencyLayer() {
    // The mode is read before the layer's state resets it to normal, so the layer later composites
    // down with the caller's mode.
    const BlendMode mode = state_.blendMode;
    saveGState();
    state_.blendMode = BlendMode::normal;
    layers_.push_back(Layer{std::vector<Pixel>(layers_.front().pixels.size()), mode});
}

void GraphicsContext::endTransparencyLayer() {
    // Only the surface is left: nothing to end, and the saved state stays untouched.
    if (layers_.size() < 2) return;
    Layer layer = std::move(layers_.back());
    layers_.pop_back();
    auto& below = layers_.back().pixels;
    // The ended layer is the source and the layer below the destination, pixel for pixel; both
    // have the surface's size.
    for (std::size_t i = 0; i < below.size(); ++i) below[i] = composite(layer.compositeMode, layer.pixels[i], below[i]);
    restoreGState();
}

GraphicsContext::PixelRect GraphicsContext::toPixels(Rect rect) const {
    const auto px = [&](double v) { return static_cast<int>(std::lround(v * scale_)); };
    // Flips y from bottom-up points to top-down rows: at height 100 and scale 1, a rect at y 10
    // with height 20 covers rows 70 up to 90. Each edge is rounded, not the size.
    PixelRect r{px(rect.x), height_ - px(rect.y + rect.height), px(rect.x + rect.width), height_ - px(rect.y)};
    // Clamping clips to the surface; a rect wholly outside gives an empty span and draws nothing.
    r.x0 = std::clamp(r.x0, 0, width_);
    r.x1 = std::clamp(r.x1, 0, width_);
    r.y0 = std::clamp(r.y0, 0, height_);
    r.y1 = std::clamp(r.y1, 0, height_);
    return r;
}

// A half-opaque white source (0.5, 0.5, 0.5, 0.5) over opaque black in normal mode gives (0.5,
// 0.5, 0.5, 1).
GraphicsContext::Pixel GraphicsContext::composite(BlendMode mode, Pixel s, Pixel d) {
    switch (mode) {
        case BlendMode::normal:
            return {s.r + d.r * (1 - s.a), s.g + d.g * (1 - s.a), s.b + d.b * (1 - s.a), s.a + d.a * (1 - s.a)};
        case BlendMode::copy:
            return s;
        case BlendMode::sourceAtop:
            return {s.r * d.a + d.r * (1 - s.a), s.g * d.a + d.g * (1 - s.a), s.b * d.a + d.b * (1 - s.a), d.a};
        case BlendMode::clear:
            return {};
    }
    return d;
}

void GraphicsContext::fill(Rect rect) {
    const Color c = state_.fill;
    const double a = clamp01(c.alpha);
    // Clamped to 0...1 and premultiplied to match the stored pixels.
    const Pixel source{clamp01(c.red) * a, clamp01(c.green) * a, clamp01(c.blue) * a, a};
    const PixelRect r = toPixels(rect);
    // Draws into the top layer, so an open transparency layer catches it.
    auto& pixels = layers_.back().pixels;
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x) {
            auto& d = pixels[static_cast<std::size_t>(y) * width_ + x];
            d = composite(state_.blendMode, source, d);
        }
}

void GraphicsContext::drawBitmap(const Bitmap& bitmap, Rect rect) {
    if (bitmap.empty()) return;
    const int sw = bitmap.width(), sh = bitmap.height();
    const auto unscaled = [&](double v) { return static_cast<int>(std::lround(v * scale_)); };
    // The destination in pixels before clipping, so that a clipped draw keeps its scale.
    const int dx0 = unscaled(rect.x), dx1 = unscaled(rect.x + rect.width);
    const int dy0 = height_ - unscaled(rect.y + rect.height), dy1 = height_ - unscaled(rect.y);
    // A destination that rounds to no pixels is skipped before the divisions below.
    if (dx1 <= dx0 || dy1 <= dy0) return;
    const PixelRect r = toPixels(rect);

    const auto sourceAt = [&](int x, int y) {
        // Clamping repeats edge pixels, so bilinear neighbours past the border read the border.
        const Rgba8 p = bitmap.pixel(std::clamp(x, 0, sw - 1), std::clamp(y, 0, sh - 1));
        const double a = p.a / 255.0;
        return Pixel{p.r / 255.0 * a, p.g / 255.0 * a, p.b / 255.0 * a, a};
    };
    auto& pixels = layers_.back().pixels;
    for (int y = r.y0; y < r.y1; ++y) {
        // Sample at pixel centres; equal sizes map pixel to pixel exactly.
        const double sy = (y + 0.5 - dy0) * sh / (dy1 - dy0) - 0.5;
        // A 2-row source over 4 rows from dy0 0: row 0 samples sy = 0.5·2/4 − 0.5 = −0.25, so y0
        // is −1, which clamps to source row 0.
        const int y0 = static_cast<int>(std::floor(sy));
        const double fy = sy - y0;
        for (int x = r.x0; x < r.x1; ++x) {
            const double sx = (x + 0.5 - dx0) * sw / (dx1 - dx0) - 0.5;
            const int x0 = static_cast<int>(std::floor(sx));
            const double fx = sx - x0;
            const Pixel p00 = sourceAt(x0, y0), p10 = sourceAt(x0 + 1, y0);
            const Pixel p01 = sourceAt(x0, y0 + 1), p11 = sourceAt(x0 + 1, y0 + 1);
            const auto mix = [&](double Pixel::*c) {
                // Interpolates along x on both rows, then between the rows by fy.
                return (p00.*c * (1 - fx) + p10.*c * fx) * (1 - fy) + (p01.*c * (1 - fx) + p11.*c * fx) * fy;
            };
            const Pixel source{mix(&Pixel::r), mix(&Pixel::g), mix(&Pixel::b), mix(&Pixel::a)};
            auto& d = pixels[static_cast<std::size_t>(y) * width_ + x];
            d = composite(state_.blendMode, source, d);
        }
    }
}

void GraphicsContext::drawImage(const Image& image, Rect rect) {
    const int pw = static_cast<int>(std::lround(rect.width * scale_));
    const int ph = static_cast<int>(std::lround(rect.height * scale_));
    if (pw <= 0 || ph <= 0) return;
    if (image.hasDrawingHandler()) {
        // The handler renders at pixels per image point: a 32-point-wide image drawn 64 pixels
        // wide renders at scale 2. A zero-width image uses the context scale.
        const double imageScale = image.size().width > 0 ? pw / image.size().width : scale_;
        drawBitmap(image.render(imageScale), rect);
        return;
    }
    if (const ImageRep* rep = image.bestRepresentation(pw, ph)) drawBitmap(rep->bitmap, rect);
}

Bitmap GraphicsContext::makeBitmap() const {
    Bitmap out(width_, height_);
    const auto& pixels = layers_.front().pixels;
    const auto to8 = [](double v) { return static_cast<std::uint8_t>(std::lround(clamp01(v) * 255)); };
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            const Pixel& p = pixels[static_cast<std::size_t>(y) * width_ + x];
            const std::uint8_t a = to8(p.a);
            // Transparent pixels stay zero in the output, and this also avoids dividing by a zero
            // alpha.
            if (a == 0) continue;
            // Divides out alpha: premultiplied red 0.25 at alpha 0.5 becomes straight red 0.5,
            // stored as 128.
            out.setPixel(x, y, {to8(p.r / p.a), to8(p.g / p.a), to8(p.b / p.a), a});
        }
    return out;
}

}  // namespace halvo
