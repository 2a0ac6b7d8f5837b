/*
 * Builds the application icon from the bundle's HalvoVPN.icns. loadApplicationIcon reads the whole
 * file, refusing anything over a size cap, and decodeIcns walks its members, decodes those whose
 * data is PNG and builds one Image whose representations all share the point size of the smallest;
 * sharedApplicationIcon loads it once per process.
 */
#include "App/Desktop/ApplicationIcon.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "Platform/AppKit/Png.h"
#include "Platform/Foundation/Bundle.h"

namespace halvo {

namespace {

// 16 × 2^20 bytes, a 16 MiB cap on the file read.
constexpr std::size_t kMaxIconFileBytes = 16u << 20;
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::shared_ptr<Image> decodeIcns(std::span<const std::uint8_t> bytes) {
    // "icns", total length, then members: a 4-byte type, a length that
    // counts its own 8-byte header, the data.
    if (bytes.size() < 8 || !std::equal(bytes.begin(), bytes.begin() + 4, "icns")) return nullptr;
    // The declared total is clamped to the bytes present, so a header claiming more than the file
    // holds walks only what is there.
    const std::size_t total = std::min<std::size_t>(bigEndian32(bytes.data() + 4), bytes.size());
    std::vector<Bitmap> bitmaps;
    std::size_t offset = 8;
    while (offset + 8 <= total) {
        const std::size_t length = bigEndian32(bytes.data() + offset + 4);
        // A member shorter than its own header or running past the total ends the walk; members
        // decoded before it are kept.
        if (length < 8 || length > total - offset) break;
        auto data = bytes.subspan(offset + 8, length - 8);
        // Only members whose data begins with the PNG signature and holds more than it are
        // decoded; other members are skipped.
        if (data.size() > sizeof kPngSignature && std::equal(std::begin(kPngSignature), std::end(kPngSignature), data.begin()))
            if (auto bitmap = decodePng(data); bitmap && !bitmap->empty()) bitmaps.push_back(std::move(*bitmap));
        offset += length;
    }
    if (bitmaps.empty()) return nullptr;
    // Sized in points by the smallest member; larger ones serve denser screens.
    std::sort(bitmaps.begin(), bitmaps.end(), [](const Bitmap& a, const Bitmap& b) { return a.width() < b.width(); });
    // With members 32, 64 and 512 pixels wide the image is 32 points wide, and the larger bitmaps
    // serve denser screens.
    const Size size{static_cast<double>(bitmaps.front().width()), static_cast<double>(bitmaps.front().height())};
    auto image = std::make_shared<Image>(size);
    for (auto& bitmap : bitmaps) image->addRepresentation({std::move(bitmap), size});
    return image;
}

std::shared_ptr<Image> loadApplicationIcon(const Bundle& bundle) {
    const auto file = bundle.urlForResource("HalvoVPN", "icns");
    if (!file) return nullptr;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return nullptr;
    std::vector<std::uint8_t> bytes;
    char chunk[65536];
    // The last, partial chunk still enters the loop through gcount.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
        // Checked after each chunk, so at most one chunk past the cap is read before giving up.
        if (bytes.size() > kMaxIconFileBytes) return nullptr;
    }
    return decodeIcns(bytes);
}

std::shared_ptr<Image> sharedApplicationIcon() {
    // Loaded once; a missing or undecodable icon stays null for the whole process.
    static const std::shared_ptr<Image> icon = loadApplicationIcon(Bundle::main());
    return icon;
}

}  // namespace halvo
