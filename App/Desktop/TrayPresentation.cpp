#include "App/Desktop/TrayPresentation.h"

#include "Platform/AppKit/GraphicsContext.h"
#include "Platform/AppKit/Png.h"
#include "Platform/Foundation/Bundle.h"

namespace halvo {

namespace {
constexpr Size kTemplateSize{22, 22};
constexpr Color kAmber = Color::sRGB(0.96, 0.68, 0.29);
constexpr Color kBlue = Color::sRGB(0.23, 0.58, 0.88);
}  // namespace

TrayPresentation trayPresentation(std::string_view state, std::optional<std::string_view> health) {
    if (state == "connected") {
        if (health == "online") return TrayPresentation::protected_;
        if (health == "unreachable") return TrayPresentation::unreachable;
        if (health == "mismatch") return TrayPresentation::mismatch;
        return TrayPresentation::checking;
    }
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
    auto image = std::make_shared<Image>(kTemplateSize);
    for (const char* name : {"TrayTemplate", "TrayTemplate@2x"}) {
        const auto file = bundle.urlForResource(name, "png");
        if (!file) continue;
        auto bitmap = readPng(*file);
        if (!bitmap || bitmap->empty()) continue;
        image->addRepresentation({std::move(*bitmap), kTemplateSize});
    }
    return image;
}

std::shared_ptr<const Image> sharedTrayTemplate() {
    static const std::shared_ptr<const Image> image = loadTrayTemplate(Bundle::main());
    return image;
}

std::shared_ptr<Image> makeTrayImage(TrayPresentation presentation, std::shared_ptr<const Image> templateImage) {
    const Size size = templateImage ? templateImage->size() : kTemplateSize;
    const Color ink = trayInk(presentation);
    const bool tinted = presentation != TrayPresentation::disconnected;
    return std::make_shared<Image>(size, /*flipped=*/false, [templateImage, ink, tinted](Rect bounds) {
        GraphicsContext* context = GraphicsContext::current();
        if (!context) return false;
        context->saveGState();
        context->beginTransparencyLayer();
        if (templateImage) (void)templateImage->draw(bounds);
        if (tinted) {
            // Source-atop: only the template's opaque pixels take the ink.
            context->setBlendMode(BlendMode::sourceAtop);
            context->setFillColor(ink);
            context->fill(bounds);
        }
        context->endTransparencyLayer();
        context->restoreGState();
        return true;
    });
}

}  // namespace halvo
