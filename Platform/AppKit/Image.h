#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/Bitmap.h"
#include "Platform/AppKit/Geometry.h"

namespace halvo {

// One bitmap of an image and the size in points it stands for (a 44-pixel
// bitmap of a 22-point image serves displays with two pixels per point).
struct ImageRep {
    Bitmap bitmap;
    Size size;
};

// An image of a size in points, either made of bitmap representations or
// drawn on demand by a handler into the current graphics context, at the
// resolution of wherever it is shown. Main thread.
class Image {
public:
    // Called with the image's bounds while a context is current; answers
    // whether it drew.
    using DrawingHandler = std::function<bool(Rect)>;

    explicit Image(Size size);
    // `flipped` is recorded for callers; the handler always gets the
    // unflipped bounds.
    Image(Size size, bool flipped, DrawingHandler handler);

    // An image of one representation; its size in points is `size`, else the
    // bitmap's pixel size.
    [[nodiscard]] static std::shared_ptr<Image> withBitmap(Bitmap bitmap, std::optional<Size> size = std::nullopt);
    // The PNG file as an image of one representation; nullptr when unreadable.
    [[nodiscard]] static std::shared_ptr<Image> fromPngFile(const std::filesystem::path& file);

    [[nodiscard]] Size size() const { return size_; }
    void setSize(Size size) { size_ = size; }
    [[nodiscard]] bool isFlipped() const { return flipped_; }

    void addRepresentation(ImageRep rep) { reps_.push_back(std::move(rep)); }
    [[nodiscard]] const std::vector<ImageRep>& representations() const { return reps_; }
    // The representation to draw into `pixelWidth` × `pixelHeight`: the
    // smallest that is at least that large, else the largest.
    [[nodiscard]] const ImageRep* bestRepresentation(int pixelWidth, int pixelHeight) const;

    [[nodiscard]] bool hasDrawingHandler() const { return static_cast<bool>(handler_); }

    // A template image is drawn by the menu bar in a colour of its own
    // choosing; only its alpha counts.
    [[nodiscard]] bool isTemplate() const { return template_; }
    void setTemplate(bool isTemplate) { template_ = isTemplate; }

    [[nodiscard]] const std::string& accessibilityDescription() const { return accessibilityDescription_; }
    void setAccessibilityDescription(std::string text) { accessibilityDescription_ = std::move(text); }

    // Draws into `rect` of the current context in its blend mode; false
    // without a current context.
    bool draw(Rect rect) const;
    // The image's pixels at `scale` pixels per point (transparent where
    // nothing was drawn).
    [[nodiscard]] Bitmap render(double scale) const;

private:
    Size size_;
    bool flipped_ = false;
    DrawingHandler handler_;
    std::vector<ImageRep> reps_;
    bool template_ = false;
    std::string accessibilityDescription_;
};

}  // namespace halvo
