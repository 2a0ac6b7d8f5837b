/*
 * Converts between PNG bytes and RGBA Bitmaps through libpng's simplified png_image API. Reading
 * goes from a size-capped file read to decoding; writing goes from encoding to an atomic file
 * write. Every failure answers nullopt or an error code rather than throwing.
 */
#include "Platform/AppKit/Png.h"

#include <png.h>

#include <vector>

#include "Platform/Foundation/AtomicFile.h"

namespace halvo {

namespace {

// Caps file reads at 32 MiB, so a larger file is never loaded.
constexpr std::size_t kMaxPngFileBytes = 32 * 1024 * 1024;

// Frees libpng's state on every return path, including the early returns after begin_read.
struct ImageGuard {
    png_image* image;
    ~ImageGuard() { png_image_free(image); }
};

}  // namespace

std::optional<Bitmap> decodePng(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ImageGuard guard{&image};
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    // Both sides are checked before the buffer is allocated, so the pixel buffer is at most 8192 ×
    // 8192 × 4 bytes, or 256 MiB.
    if (image.width == 0 || image.height == 0 || image.width > kMaxPngSide || image.height > kMaxPngSide)
        return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    // With the format set to RGBA, the buffer holds width × height × 4 bytes.
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 lets libpng use packed rows; the null arguments mean no background colour
    // and no colormap.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
    return Bitmap(static_cast<int>(image.width), static_cast<int>(image.height), std::move(pixels));
}

std::optional<Bitmap> readPng(const std::filesystem::path& file) {
    auto read = readSmallFile(file, kMaxPngFileBytes);
    if (!read.bytes) return std::nullopt;
    const auto* data = reinterpret_cast<const std::uint8_t*>(read.bytes->data());
    return decodePng({data, read.bytes->size()});
}

std::optional<std::string> encodePng(const Bitmap& bitmap) {
    if (bitmap.empty()) return std::nullopt;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(bitmap.width());
    image.height = static_cast<png_uint_32>(bitmap.height());
    image.format = PNG_FORMAT_RGBA;
    ImageGuard guard{&image};
    // The first call, with no buffer, only measures the encoded size; the second call writes into
    // a buffer of that size.
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, bitmap.bytes().data(), 0, nullptr)) return std::nullopt;
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, bitmap.bytes().data(), 0, nullptr))
        return std::nullopt;
    // The second call may write fewer bytes than measured, so the string is trimmed to what was
    // written.
    out.resize(size);
    return out;
}

std::error_code writePng(const std::filesystem::path& file, const Bitmap& bitmap) {
    auto bytes = encodePng(bitmap);
    // An empty bitmap cannot be encoded and is reported as an invalid argument.
    if (!bytes) return std::make_error_code(std::errc::invalid_argument);
    return writeFileAtomically(file, *bytes, 0644);
}

}  // namespace halvo
