/*
 * Holds a status bar's items and reports each change to an item, its button or its menu to the
 * bar's observers as an item and change pair. Each item points back to its bar; the pointer is
 * cleared when the item is removed or the bar is destroyed, and after that the item's changes are
 * reported to nobody. system() answers the bar a test installed, else one bar that lasts as long
 * as the process. Template images are rendered here, tinted for the bar's appearance.
 */
#include "Platform/AppKit/StatusBar.h"

#include <algorithm>
#include <cmath>

#include "Platform/AppKit/GraphicsContext.h"

namespace halvo {

namespace {

// Set only through setSystemForTesting; the bar's destructor clears it if that bar is the one
// installed.
StatusBar* installedBar = nullptr;

}  // namespace

const char* toString(StatusItemChange change) {
    switch (change) {
        case StatusItemChange::added: return "added";
        case StatusItemChange::image: return "image";
        case StatusItemChange::title: return "title";
        case StatusItemChange::toolTip: return "toolTip";
        case StatusItemChange::accessibilityLabel: return "accessibilityLabel";
        case StatusItemChange::menu: return "menu";
        case StatusItemChange::removed: return "removed";
    }
    // Reached only for a value outside the enumeration.
    return "unknown";
}

void StatusBarButton::setImage(std::shared_ptr<Image> image) {
    if (image == image_) return;
    image_ = std::move(image);
    item_.changed(StatusItemChange::image);
}

void StatusBarButton::setTitle(std::string title) {
    if (title == title_) return;
    title_ = std::move(title);
    item_.changed(StatusItemChange::title);
}

void StatusBarButton::setToolTip(std::string toolTip) {
    if (toolTip == toolTip_) return;
    toolTip_ = std::move(toolTip);
    item_.changed(StatusItemChange::toolTip);
}

void StatusBarButton::setAccessibilityLabel(std::string label) {
    if (label == accessibilityLabel_) return;
    accessibilityLabel_ = std::move(label);
    item_.changed(StatusItemChange::accessibilityLabel);
}

// The button keeps a reference to this item and reports its setters' changes through it.
StatusItem::StatusItem(StatusBar& bar, double length) : bar_(&bar), length_(length), button_(*this) {}

StatusItem::~StatusItem() {
    // The menu observer captures `this`, so it is removed before the item goes, in case the menu
    // outlives it.
    if (menu_) menu_->removeObserver(menuObservation_);
}

void StatusItem::changed(StatusItemChange change) {
    // Once removed, or once its bar is destroyed, the item's changes are reported to no one.
    if (bar_) bar_->observers_.notify(*this, change);
}

void StatusItem::setMenu(std::shared_ptr<Menu> menu) {
    if (menu == menu_) return;
    if (menu_) menu_->removeObserver(menuObservation_);
    menu_ = std::move(menu);
    menuObservation_ = {};
    if (menu_) menuObservation_ = menu_->addObserver([this](const Menu&) { changed(StatusItemChange::menu); });
    changed(StatusItemChange::menu);
}

bool StatusItem::chooseMenuItem(const nlohmann::json& object) {
    // Items already removed from the bar never run menu actions.
    if (!menu_ || isRemoved()) return false;
    // The local copy keeps the menu alive, and the loop valid, if the action calls setMenu.
    auto menu = menu_;  // the action may replace the item's menu
    for (std::size_t i = 0; i < menu->numberOfItems(); ++i)
        if (menu->itemAt(i)->representedObject() == object) return menu->performActionForItem(i);
    return false;
}

StatusBar::~StatusBar() {
    for (auto& item : items_) item->bar_ = nullptr;
    if (installedBar == this) installedBar = nullptr;
}

StatusBar& StatusBar::system() {
    if (installedBar) return *installedBar;
    // Never deleted, so references to it stay valid through shutdown.
    static auto* fallback = new StatusBar;  // lives as long as the process
    return *fallback;
}

StatusBar* StatusBar::setSystemForTesting(StatusBar* bar) {
    StatusBar* previous = installedBar;
    installedBar = bar;
    return previous;
}

std::shared_ptr<StatusItem> StatusBar::statusItem(double length) {
    std::shared_ptr<StatusItem> item(new StatusItem(*this, length));
    items_.push_back(item);
    // Observers hear about the item only after it is in the list.
    observers_.notify(*item, StatusItemChange::added);
    return item;
}

void StatusBar::removeStatusItem(const std::shared_ptr<StatusItem>& item) {
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end()) return;
    items_.erase(it);
    // Observers hear `removed` while the caller's pointer keeps the item alive; the bar pointer is
    // cleared only after they have been told.
    observers_.notify(*item, StatusItemChange::removed);
    item->bar_ = nullptr;
}

void StatusBar::setShownToPerson(bool shown) {
    if (shown == shownToPerson_) return;
    shownToPerson_ = shown;
    // Observers are told only when the value actually changes.
    shownObservers_.notify(shown);
}

Bitmap StatusBar::renderButtonImage(const Image& image, double scale) const {
    // Images that are not templates are rendered as they are, in their own colours.
    if (!image.isTemplate()) return image.render(scale);
    const Size size = image.size();
    GraphicsContext context(static_cast<int>(std::lround(size.width * scale)),
                            static_cast<int>(std::lround(size.height * scale)), scale);
    const Rect bounds{0, 0, size.width, size.height};
    context.drawImage(image, bounds);
    // With source-atop blending, the fill paints only where the image already has alpha and keeps
    // that alpha: a pixel at half opacity comes out as half-opaque white on dark aqua and
    // half-opaque black otherwise.
    context.setBlendMode(BlendMode::sourceAtop);
    context.setFillColor(appearance_ == Appearance::darkAqua ? Color::sRGB(1, 1, 1) : Color::black());
    context.fill(bounds);
    return context.makeBitmap();
}

}  // namespace halvo
