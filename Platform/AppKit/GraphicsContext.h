#pragma once

#include <cstddef>
#include <vector>

#include "Platform/AppKit/Bitmap.h"
#include "Platform/AppKit/Color.h"
#include "Platform/AppKit/Geometry.h"

namespace halvo {

class Image;

// How drawn pixels combine with what is already there (Porter-Duff, on
// premultiplied colour).
enum class BlendMode {
    normal,      // source over
    copy,        // source replaces
    sourceAtop,  // source only where there is something already; alpha unchanged
    clear,       // erases
};

// A bitmap drawing surface with a stack of graphics states and transparency
// layers, in points (unflipped: origin bottom-left) at `scale` pixels per
// point. Pixels are kept premultiplied in floating point and turned into 8-bit
// straight RGBA by makeBitmap(). Main thread.
class GraphicsContext {
public:
    GraphicsContext(int pixelWidth, int pixelHeight, double scale = 1.0);
    GraphicsContext(const GraphicsContext&) = delete;
    GraphicsContext& operator=(const GraphicsContext&) = delete;

    // The context drawing code draws into, or nullptr outside of any.
    static GraphicsContext* current();
    // Makes a context current for a scope.
    class CurrentScope {
    public:
        explicit CurrentScope(GraphicsContext* context);
        ~CurrentScope();
        CurrentScope(const CurrentScope&) = delete;
        CurrentScope& operator=(const CurrentScope&) = delete;

    private:
        GraphicsContext* previous_;
    };

    [[nodiscard]] int pixelWidth() const { return width_; }
    [[nodiscard]] int pixelHeight() const { return height_; }
    [[nodiscard]] double scale() const { return scale_; }
    [[nodiscard]] Size size() const { return {width_ / scale_, height_ / scale_}; }

    // The graphics state: blend mode and fill colour.
    void saveGState();
    void restoreGState();  // without a saved state: no effect
    void setBlendMode(BlendMode mode) { state_.blendMode = mode; }
    [[nodiscard]] BlendMode blendMode() const { return state_.blendMode; }
    void setFillColor(Color color) { state_.fill = color; }
    [[nodiscard]] Color fillColor() const { return state_.fill; }

    // Drawing until the matching end goes to a fresh transparent layer, which
    // the end composites onto what lies below with the blend mode in effect at
    // the begin. The begin saves the graphics state and starts the layer with
    // the normal blend mode; the end restores it.
    void beginTransparencyLayer();
    void endTransparencyLayer();  // without an open layer: no effect
    [[nodiscard]] std::size_t transparencyLayerDepth() const { return layers_.size() - 1; }

    // Fills `rect` with the fill colour in the current blend mode.
    void fill(Rect rect);
    // Draws `bitmap` scaled into `rect` in the current blend mode.
    void drawBitmap(const Bitmap& bitmap, Rect rect);
    // Draws `image` into `rect`: its drawing handler, else its representation
    // that suits the pixel size best.
    void drawImage(const Image& image, Rect rect);

    // The current pixels (open layers are not included).
    [[nodiscard]] Bitmap makeBitmap() const;

private:
    struct Pixel {
        double r = 0, g = 0, b = 0, a = 0;  // premultiplied
    };
    struct State {
        BlendMode blendMode = BlendMode::normal;
        Color fill = Color::black();
    };
    struct Layer {
        std::vector<Pixel> pixels;
        BlendMode compositeMode = BlendMode::normal;
    };
    struct PixelRect {
        int x0, y0, x1, y1;  // top-left origin, half-open
    };

    [[nodiscard]] PixelRect toPixels(Rect rect) const;
    static Pixel composite(BlendMode mode, Pixel source, Pixel destination);

    int width_;
    int height_;
    double scale_;
    State state_;
    std::vector<State> saved_;
    std::vector<Layer> layers_;  // [0] is the surface itself
};

}  // namespace halvo
