/*
 * Builds images from bitmaps or PNG files, picks which bitmap representation suits a pixel size,
 * and draws or renders an image through the current GraphicsContext. draw() uses whatever context
 * a caller has already made current. render() makes its own context at the given scale and keeps
 * it current while it runs, so a drawing handler's own draw calls land in it.
 */
#include "Platform/AppKit/Image.h"

#include <cmath>

#include "Platform/AppKit/GraphicsContext.h"
#include "Platform/AppKit/Png.h"

namespace halvo {

Image::Image(Size size) : size_(size) {}

Image::Image(Size size, bool flipped, DrawingHandler handler)
    : size_(size), flipped_(flipped), handler_(std::move(handler)) {}

std::shared_ptr<Image> Image::withBitmap(Bitmap bitmap, std::optional<Size> size) {
    // Without `size`, each pixel counts as one point: a 44×44 bitmap gives a 44×44-point image.
    const Size points = size ? *size : Size{static_cast<double>(bitmap.width()), static_cast<double>(bitmap.height())};
    auto image = std::make_shared<Image>(points);
    image->addRepresentation({std::move(bitmap), points});
    return image;
}

std::shared_ptr<Image> Image::fromPngFile(const std::filesystem::path& file) {
    auto bitmap = readPng(file);
    if (!bitmap) return nullptr;
    return withBitmap(std::move(*bitmap));
}

const ImageRep* Image::bestRepresentation(int pixelWidth, int pixelHeight) const {
    // `best` is the narrowest representation that covers both sides, and `largest` is the widest
    // of all. With widths 22, 44 and 88, a request for 40×40 gets 44 and a request for 100×100
    // falls back to 88. Empty bitmaps are skipped, so the answer is nullptr when every
    // representation is empty or there are none.
    const ImageRep* best = nullptr;
    const ImageRep* largest = nullptr;
    for (const auto& rep : reps_) {
        if (rep.bitmap.empty()) continue;
        if (!largest || rep.bitmap.width() > largest->bitmap.width()) largest = &rep;
        if (rep.bitmap.width() >= pixelWidth && rep.bitmap.height() >= pixelHeight &&
            (!best || rep.bitmap.width() < best->bitmap.width()))
            best = &rep;
    }
    return best ? best : largest;
}

bool Image::draw(Rect rect) const {
    GraphicsContext* context = GraphicsContext::current();
    if (!context) return false;
    context->drawImage(*this, rect);
    return true;
}

Bitmap Image::render(double scale) const {
    // lround rounds halves away from zero, so 22.5 points at scale 1 gives 23 pixels.
    const int width = static_cast<int>(std::lround(size_.width * scale));
    const int height = static_cast<int>(std::lround(size_.height * scale));
    GraphicsContext context(width, height, scale);
    GraphicsContext::CurrentScope current(&context);
    const Rect bounds{0, 0, size_.width, size_.height};
    // The handler's answer is ignored; the bitmap comes from the context either way.
    if (handler_) {
        (void)handler_(bounds);
    } else {
        // Without a handler, the context draws the image's representations instead.
        context.drawImage(*this, bounds);
    }
    return context.makeBitmap();
}

}  // namespace halvo
