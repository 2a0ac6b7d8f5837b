/*
 * Maps a VPN state name and a check verdict onto one of nine looks, and derives from each look a
 * title, a tint, a code name and a corner badge. The template is read once from the bundle's PNGs.
 * makeTrayImage returns an Image whose closure runs whenever it is drawn: inside a transparency
 * layer it draws the template, tints its opaque pixels and stamps the badge from 8 × 8 cell grids.
 * The return after each switch is reached only for a value outside the enumerators, and it gives
 * the disconnected answer.
 */
#include "App/Desktop/TrayPresentation.h"

#include <array>

#include "Platform/AppKit/GraphicsContext.h"
#include "Platform/AppKit/Png.h"
#include "Platform/Foundation/Bundle.h"

namespace halvo {

namespace {
// Both the 1x and @2x bitmaps are registered at this point size, so they describe one 22 ×
// 22-point icon.
constexpr Size kTemplateSize{22, 22};
constexpr Color kAmber = Color::sRGB(0.96, 0.68, 0.29);
constexpr Color kBlue = Color::sRGB(0.23, 0.58, 0.88);
}  // namespace

TrayPresentation trayPresentation(std::string_view state, std::optional<std::string_view> health) {
    if (state == "connected") {
        // `health` is an optional, and nullopt compares unequal to every string. A connected state
        // with no verdict therefore lands on checking, the same as an unknown verdict.
        if (health == "online") return TrayPresentation::protected_;
        if (health == "unreachable") return TrayPresentation::unreachable;
        if (health == "mismatch") return TrayPresentation::mismatch;
        return TrayPresentation::checking;
    }
    // Matching is exact; any other state name, including another case or "", falls through to
    // disconnected.
    if (state == "connecting") return TrayPresentation::connecting;
    if (state == "reconnecting") return TrayPresentation::reconnecting;
    if (state == "disconnecting") return TrayPresentation::disconnecting;
    if (state == "failed") return TrayPresentation::failed;
    return TrayPresentation::disconnected;
}

std::string_view trayTitle(TrayPresentation presentation) {
    switch (presentation) {
        case TrayPresentation::disconnected: return "Disconnected";
        case TrayPresentation::connecting: return "Connecting";
        case TrayPresentation::checking: return "Checking connection";
        case TrayPresentation::protected_: return "Protected";
        case TrayPresentation::reconnecting: return "Reconnecting";
        case TrayPresentation::disconnecting: return "Disconnecting";
        case TrayPresentation::unreachable: return "Connection check failed";
        case TrayPresentation::mismatch: return "VPN IP could not be verified";
        case TrayPresentation::failed: return "Connection failed";
    }
    return "Disconnected";
}

Color trayInk(TrayPresentation presentation) {
    switch (presentation) {
        // makeTrayImage neither tints nor badges the disconnected look, so this black is never
        // painted.
        case TrayPresentation::disconnected: return Color::black();
        case TrayPresentation::connecting:
        case TrayPresentation::reconnecting:
        case TrayPresentation::disconnecting: return kAmber;
        case TrayPresentation::checking:
        case TrayPresentation::unreachable:
        case TrayPresentation::mismatch: return kBlue;
        case TrayPresentation::protected_: return Color::sRGB(0.24, 0.86, 0.72);
        case TrayPresentation::failed: return Color::sRGB(0.97, 0.40, 0.34);
    }
    return Color::black();
}

std::string_view trayCaseName(TrayPresentation presentation) {
    switch (presentation) {
        case TrayPresentation::disconnected: return "disconnected";
        case TrayPresentation::connecting: return "connecting";
        case TrayPresentation::checking: return "checking";
        case TrayPresentation::protected_: return "protected";
        case TrayPresentation::reconnecting: return "reconnecting";
        case TrayPresentation::disconnecting: return "disconnecting";
        case TrayPresentation::unreachable: return "unreachable";
        case TrayPresentation::mismatch: return "mismatch";
        case TrayPresentation::failed: return "failed";
    }
    return "disconnected";
}

std::shared_ptr<Image> loadTrayTemplate(const Bundle& bundle) {
    // The image starts without representations. If both files are missing or unreadable it stays
    // empty, and makeTrayImage then also draws no badge.
    auto image = std::make_shared<Image>(kTemplateSize);
    for (const char* name : {"TrayTemplate", "TrayTemplate@2x"}) {
        const auto file = bundle.urlForResource(name, "png");
        if (!file) continue;
        auto bitmap = readPng(*file);
        // A bitmap that reads as empty is skipped just like a failed read.
        if (!bitmap || bitmap->empty()) continue;
        image->addRepresentation({std::move(*bitmap), kTemplateSize});
    }
    return image;
}

std::shared_ptr<const Image> sharedTrayTemplate() {
    // A function-local static is initialised once, thread-safely, on the first call. Every later
    // call shares the same image, and a failed load is not retried.
    static const std::shared_ptr<const Image> image = loadTrayTemplate(Bundle::main());
    return image;
}

TrayBadge trayBadge(TrayPresentation presentation) {
    switch (presentation) {
        case TrayPresentation::disconnected: return TrayBadge::none;
        case TrayPresentation::connecting:
        case TrayPresentation::reconnecting:
        case TrayPresentation::disconnecting: return TrayBadge::progress;
        case TrayPresentation::checking: return TrayBadge::ring;
        case TrayPresentation::protected_: return TrayBadge::check;
        case TrayPresentation::unreachable:
        case TrayPresentation::mismatch: return TrayBadge::exclamation;
        case TrayPresentation::failed: return TrayBadge::cross;
    }
    return TrayBadge::none;
}

namespace {

// The badges as 8 × 8 cells of one point, rows top to bottom.
using BadgeCells = std::array<const char*, 8>;
// Each string is one row of eight cells, and '#' marks a filled one-point cell.
constexpr BadgeCells kProgressCells = {"........", "........", "........", "##.##.##",
                                       "##.##.##", "........", "........", "........"};
constexpr BadgeCells kRingCells = {"..####..", ".##..##.", "##....##", "#......#",
                                   "#......#", "##....##", ".##..##.", "..####.."};
constexpr BadgeCells kCheckCells = {"........", ".......#", "......##", "#....##.",
                                    "##..##..", ".####...", "..##....", "........"};
constexpr BadgeCells kExclamationCells = {"...##...", "...##...", "...##...", "...##...",
                                          "...##...", "........", "...##...", "...##..."};
constexpr BadgeCells kCrossCells = {"##....##", "###..###", ".######.", "..####..",
                                    "..####..", ".######.", "###..###", "##....##"};
// This is the badge's side in points, matching the eight cells per row.
constexpr double kBadgeSide = 8;
// Smaller icons have no room for a badge beside the shape.
constexpr double kSmallestBadgedSide = 16;

const BadgeCells* badgeCells(TrayBadge badge) {
    switch (badge) {
        case TrayBadge::none: return nullptr;
        case TrayBadge::progress: return &kProgressCells;
        case TrayBadge::ring: return &kRingCells;
        case TrayBadge::check: return &kCheckCells;
        case TrayBadge::exclamation: return &kExclamationCells;
        case TrayBadge::cross: return &kCrossCells;
    }
    return nullptr;
}

// The badge in the bottom right corner, in the ink, with a clear point
// around it so that it reads as a mark of its own beside the template; the
// point towards the edges leaves room for the panel's halo.
void drawBadge(GraphicsContext& context, Rect bounds, const BadgeCells& cells, Color ink) {
    // For 22 × 22 bounds at the origin, left = 22 − 8 − 1 = 13 and bottom = 1. The badge then
    // covers x 13–21 and y 1–9, and the cleared square {12, 0, 10, 10} reaches the right and
    // bottom edges.
    const double left = bounds.x + bounds.width - kBadgeSide - 1;
    const double bottom = bounds.y + 1;
    // The clear mode erases the template under and around the badge so that the mark does not
    // merge with the shape; normal is restored before the cells are painted.
    context.setBlendMode(BlendMode::clear);
    context.fill({left - 1, bottom - 1, kBadgeSide + 2, kBadgeSide + 2});
    context.setBlendMode(BlendMode::normal);
    context.setFillColor(ink);
    // Row 0 is the top row, but y grows upwards in this unflipped image, so row r is placed at
    // bottom + 7 − r.
    for (int row = 0; row < 8; ++row)
        for (int column = 0; column < 8; ++column)
            if (cells[static_cast<std::size_t>(row)][column] == '#')
                context.fill({left + column, bottom + (kBadgeSide - 1 - row), 1, 1});
}

}  // namespace

std::shared_ptr<Image> makeTrayImage(TrayPresentation presentation, std::shared_ptr<const Image> templateImage) {
    // Without a template the icon keeps the 22 × 22 size and draws only what needs no template,
    // which here is nothing.
    const Size size = templateImage ? templateImage->size() : kTemplateSize;
    const Color ink = trayInk(presentation);
    const bool tinted = presentation != TrayPresentation::disconnected;
    // The badge is decided once, from the size: an icon under 16 points on either side gets none.
    const BadgeCells* badge =
        size.width >= kSmallestBadgedSide && size.height >= kSmallestBadgedSide ? badgeCells(trayBadge(presentation)) : nullptr;
    // The closure holds the template by shared pointer, so the template lives as long as the
    // image.
    return std::make_shared<Image>(size, /*flipped=*/false, [templateImage, ink, tinted, badge](Rect bounds) {
        GraphicsContext* context = GraphicsContext::current();
        // With no current graphics context there is nothing to draw into, so drawing reports
        // failure.
        if (!context) return false;
        context->saveGState();
        // The layer confines the source-atop tint and the clearing to what this closure draws,
        // leaving the content behind the icon untouched.
        context->beginTransparencyLayer();
        if (templateImage) (void)templateImage->draw(bounds);
        if (tinted) {
            // Source-atop: only the template's opaque pixels take the ink.
            context->setBlendMode(BlendMode::sourceAtop);
            context->setFillColor(ink);
            context->fill(bounds);
        }
        // The state's mark, so that looks differ in shape as well as in colour.
        if (badge && templateImage && !templateImage->representations().empty()) drawBadge(*context, bounds, *badge, ink);
        context->endTransparencyLayer();
        // Restoring the state hands the caller back its own blend mode and fill colour.
        context->restoreGState();
        return true;
    });
}

}  // namespace halvo
