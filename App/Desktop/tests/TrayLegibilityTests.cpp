// The tray icons as a panel shows them: every look stands out on light and
// dark panels alike, and the looks differ in shape, not only in colour.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "App/Desktop/TrayPresentation.h"
#include "Platform/AppKit/StatusBar.h"
#include "Platform/StatusNotifier/PanelContrast.h"

namespace halvo {
namespace {

// A 22-point shield-like template: a filled shape with a hole, as the
// bundle's is, at 1x and 2x.
std::shared_ptr<Image> shieldTemplate() {
    auto image = std::make_shared<Image>(Size{22, 22});
    for (int scale : {1, 2}) {
        Bitmap bitmap(22 * scale, 22 * scale);
        for (int y = 0; y < bitmap.height(); ++y) {
            for (int x = 0; x < bitmap.width(); ++x) {
                const double u = (x + 0.5) / scale, v = (y + 0.5) / scale;  // points, y downwards
                const bool body = u > 4 && u < 18 && v > 2 && v < 20 - std::abs(u - 11) * 0.5;
                const bool hole = (u - 11) * (u - 11) + (v - 9) * (v - 9) < 6;
                if (body && !hole) bitmap.setPixel(x, y, {0, 0, 0, 255});
            }
        }
        image->addRepresentation({std::move(bitmap), Size{22, 22}});
    }
    return image;
}

// What the panel shows: the pixmap sent to it laid over the panel's colour.
Bitmap onPanel(const Bitmap& pixmap, Rgba8 panel) {
    Bitmap out(pixmap.width(), pixmap.height());
    for (int y = 0; y < pixmap.height(); ++y) {
        for (int x = 0; x < pixmap.width(); ++x) {
            const Rgba8 p = pixmap.pixel(x, y);
            const double a = p.a / 255.0;
            auto mix = [a](std::uint8_t top, std::uint8_t under) {
                return static_cast<std::uint8_t>(std::lround(top * a + under * (1 - a)));
            };
            out.setPixel(x, y, {mix(p.r, panel.r), mix(p.g, panel.g), mix(p.b, panel.b), 255});
        }
    }
    return out;
}

TEST(TrayLegibilityTest, EveryLookStandsOutOnLightAndDarkPanels) {
    // Panels as desktops paint them; the status bar tints the disconnected
    // template for a dark bar, which is what made it vanish on light ones.
    const struct Panel {
        const char* name;
        Rgba8 colour;
    } panels[] = {{"white", {255, 255, 255, 255}}, {"light (Adwaita)", {246, 245, 244, 255}},
                  {"dark (Adwaita)", {48, 48, 48, 255}},  {"black", {0, 0, 0, 255}},
                  {"mid grey", {128, 128, 128, 255}}};
    const auto templateImage = shieldTemplate();
    StatusBar bar;
    for (TrayPresentation look : kAllTrayPresentations) {
        auto image = makeTrayImage(look, templateImage);
        image->setTemplate(look == TrayPresentation::disconnected);
        for (double scale : {1.0, 2.0}) {
            const int reach = static_cast<int>(scale);  // one point
            const Bitmap drawn = image->render(scale);
            const Bitmap pixmap = withPanelHalo(bar.renderButtonImage(*image, scale), scale);
            auto solid = [&](int x, int y) {
                return x >= 0 && y >= 0 && x < drawn.width() && y < drawn.height() && drawn.pixel(x, y).a > 127;
            };
            for (const auto& panel : panels) {
                const Bitmap seen = onPanel(pixmap, panel.colour);
                auto stands = [&](int x, int y) {
                    for (int dy = -reach; dy <= reach; ++dy)
                        for (int dx = -reach; dx <= reach; ++dx) {
                            const int sx = x + dx, sy = y + dy;
                            if (sx >= 0 && sy >= 0 && sx < seen.width() && sy < seen.height() &&
                                contrastRatio(seen.pixel(sx, sy), panel.colour) >= 3.0)
                                return true;
                        }
                    return false;
                };
                // The rule: the outline of what is drawn shows. Every edge
                // pixel of the shape has, within one point, a pixel that
                // contrasts with the panel at least 3:1 (the WCAG figure for
                // graphics).
                int edges = 0, shown = 0;
                for (int y = 0; y < drawn.height(); ++y) {
                    for (int x = 0; x < drawn.width(); ++x) {
                        if (!solid(x, y) || (solid(x - 1, y) && solid(x + 1, y) && solid(x, y - 1) && solid(x, y + 1)))
                            continue;
                        ++edges;
                        shown += stands(x, y) ? 1 : 0;
                    }
                }
                ASSERT_GT(edges, 20);
                EXPECT_EQ(shown, edges) << trayCaseName(look) << " at " << scale << "x on a " << panel.name << " panel";
            }
        }
    }
}

TEST(TrayLegibilityTest, TheStatesDifferInShapeWithoutColour) {
    const auto templateImage = shieldTemplate();
    auto silhouette = [&](TrayPresentation look) {
        const Bitmap bitmap = makeTrayImage(look, templateImage)->render(2);
        std::vector<bool> mask;
        for (int y = 0; y < bitmap.height(); ++y)
            for (int x = 0; x < bitmap.width(); ++x) mask.push_back(bitmap.pixel(x, y).a > 127);
        return mask;
    };
    // One look of each badge: disconnected, a connection changing, being
    // checked, protected, the check failed, the connection failed.
    const TrayPresentation looks[] = {TrayPresentation::disconnected, TrayPresentation::connecting,
                                      TrayPresentation::checking,     TrayPresentation::protected_,
                                      TrayPresentation::unreachable,  TrayPresentation::failed};
    for (std::size_t i = 0; i < std::size(looks); ++i) {
        for (std::size_t j = i + 1; j < std::size(looks); ++j) {
            const auto a = silhouette(looks[i]), b = silhouette(looks[j]);
            int differing = 0;
            for (std::size_t k = 0; k < a.size(); ++k) differing += a[k] != b[k] ? 1 : 0;
            EXPECT_GE(differing, 16) << trayCaseName(looks[i]) << " and " << trayCaseName(looks[j]);
        }
    }
    // Looks that share a badge share a meaning.
    EXPECT_EQ(trayBadge(TrayPresentation::reconnecting), trayBadge(TrayPresentation::connecting));
    EXPECT_EQ(trayBadge(TrayPresentation::disconnecting), trayBadge(TrayPresentation::connecting));
    EXPECT_EQ(trayBadge(TrayPresentation::mismatch), trayBadge(TrayPresentation::unreachable));
}

}  // namespace
}  // namespace halvo
