#include "App/Connection/HalvoDesktopHost.h"
#include "App/Desktop/DesktopShell.h"
#include "App/Desktop/TrayMenu.h"
#include "Platform/AppKit/Application.h"

namespace halvo {

const std::map<TrayPresentation, std::shared_ptr<Image>>& DesktopShell::trayImages() {
    if (!trayImages_) {
        const auto templateImage = env_.trayTemplate();
        trayImages_.emplace();
        for (TrayPresentation presentation : kAllTrayPresentations) {
            auto image = makeTrayImage(presentation, templateImage);
            // The bar tints the plain template to suit its own look.
            image->setTemplate(presentation == TrayPresentation::disconnected);
            image->setAccessibilityDescription(std::string(trayTitle(presentation)));
            trayImages_->emplace(presentation, std::move(image));
        }
    }
    return *trayImages_;
}

void DesktopShell::renderMenu() {
    std::weak_ptr<DesktopShell> weak = weak_from_this();
    TrayView view = makeTrayView(tray_, [weak](MenuItem& item) {
        if (auto self = weak.lock()) self->menuAction(item);
    });
    if (!statusItem_) return;
    statusItem_->setMenu(view.menu);
    auto& button = statusItem_->button();
    button.setImage(trayImages().at(view.presentation));
    button.setToolTip(view.toolTip);
    button.setAccessibilityLabel(view.accessibilityLabel);
}

void DesktopShell::menuAction(MenuItem& item) {
    const auto& object = item.representedObject();
    if (!object || !object->is_string()) return;
    const std::string id = object->get<std::string>();
    if (id == kTrayQuitID) {
        // The quit flow runs through the application delegate and disconnects first.
        env_.application->terminate();
        return;
    }
    // Showing the window also lifts the start block, so a toggle chosen
    // after a close to the menu bar reaches the script with starts allowed.
    if (id != kTrayToggleID || core().vpnStartsBlocked()) core().showWindow();
    // A copy: the handler may replace itself.
    if (auto handler = core().actionHandler()) handler(id);
}

}  // namespace halvo
