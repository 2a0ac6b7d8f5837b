/*
 * Keeps menus and their items linked both ways. A menu owns its items through shared pointers, and
 * each item holds a weak pointer back so that its setters can report changes to that menu's
 * observers. An item watches its submenu, so a change deep in a tree reaches the observers of
 * every menu above it. Adding an item to a second menu takes it out of the first. Choosing an
 * item, by index or by key equivalent, runs a copy of its action, so the action may edit the menu
 * while it runs.
 */
#include "Platform/AppKit/Menu.h"

#include <algorithm>

namespace halvo {

std::shared_ptr<MenuItem> MenuItem::make(std::string title, Action action, std::string keyEquivalent) {
    auto item = std::make_shared<MenuItem>();
    item->title_ = std::move(title);
    item->action_ = std::move(action);
    item->keyEquivalent_ = std::move(keyEquivalent);
    return item;
}

std::shared_ptr<MenuItem> MenuItem::separator() {
    auto item = std::make_shared<MenuItem>();
    item->separator_ = true;
    item->enabled_ = false;
    return item;
}

MenuItem::~MenuItem() {
    // The observer callback captures `this`; removing it keeps a submenu that outlives the item
    // from calling into a destroyed item.
    if (submenu_) submenu_->removeObserver(submenuObservation_);
}

void MenuItem::setSubmenu(std::shared_ptr<Menu> submenu) {
    if (submenu == submenu_) return;
    if (submenu_) submenu_->removeObserver(submenuObservation_);
    submenu_ = std::move(submenu);
    // The token is cleared first so that, with no new submenu, no stale token is left behind to be
    // removed later.
    submenuObservation_ = {};
    if (submenu_) submenuObservation_ = submenu_->addObserver([this](const Menu&) { changed(); });
    changed();
}

void MenuItem::changed() {
    // An item in no menu, or whose menu is gone, reports its changes to no one.
    if (auto owner = menu_.lock()) owner->changed();
}

void MenuItem::setTitle(std::string title) {
    if (title == title_) return;
    title_ = std::move(title);
    changed();
}

void MenuItem::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    changed();
}

void MenuItem::setRepresentedObject(std::optional<nlohmann::json> object) {
    if (object == representedObject_) return;
    representedObject_ = std::move(object);
    changed();
}

void MenuItem::setKeyEquivalent(std::string key) {
    if (key == keyEquivalent_) return;
    keyEquivalent_ = std::move(key);
    changed();
}

void MenuItem::setKeyEquivalentModifierMask(unsigned mask) {
    if (mask == modifiers_) return;
    modifiers_ = mask;
    changed();
}

Menu::~Menu() {
    // Items may outlive the menu; clearing their back pointers stops their changes from trying to
    // reach it.
    for (auto& item : items_) item->menu_.reset();
}

void Menu::adopt(const std::shared_ptr<MenuItem>& item) {
    // The previous menu drops the item and tells its own observers before this menu claims it.
    if (auto previous = item->menu_.lock(); previous && previous.get() != this) {
        auto& theirs = previous->items_;
        theirs.erase(std::remove(theirs.begin(), theirs.end(), item), theirs.end());
        previous->changed();
    }
    // weak_from_this is empty when the menu is not held by a shared_ptr, and the item's changes
    // then reach no one.
    item->menu_ = weak_from_this();
}

void Menu::addItem(std::shared_ptr<MenuItem> item) { insertItem(std::move(item), items_.size()); }

void Menu::insertItem(std::shared_ptr<MenuItem> item, std::size_t index) {
    if (!item) return;
    if (std::find(items_.begin(), items_.end(), item) != items_.end()) return;
    adopt(item);
    // Indexes past the end append: inserting at 10 into 3 items puts the item at index 3.
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(std::min(index, items_.size())), std::move(item));
    changed();
}

void Menu::removeItem(std::size_t index) {
    if (index >= items_.size()) return;
    items_[index]->menu_.reset();
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    changed();
}

void Menu::removeAllItems() {
    if (items_.empty()) return;
    for (auto& item : items_) item->menu_.reset();
    items_.clear();
    changed();
}

std::shared_ptr<MenuItem> Menu::itemAt(std::size_t index) const {
    return index < items_.size() ? items_[index] : nullptr;
}

std::shared_ptr<MenuItem> Menu::itemWithRepresentedObject(const nlohmann::json& object) const {
    for (const auto& item : items_)
        if (item->representedObject() == object) return item;
    return nullptr;
}

bool Menu::performActionForItem(std::size_t index) {
    auto item = itemAt(index);  // kept alive while its action runs
    if (!item || item->isSeparatorItem() || !item->isEnabled() || !item->hasAction()) return false;
    // The copy keeps the action alive even if it calls setAction on its own item.
    auto action = item->action_;
    action(*item);
    return true;
}

bool Menu::performKeyEquivalent(const std::string& key, unsigned modifiers) {
    if (key.empty()) return false;
    // Iterating a copy keeps every item alive and the loop valid when an action rebuilds the menu.
    const auto snapshot = items_;  // an action may rebuild the menu
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        const auto& item = snapshot[i];
        // Submenus are searched depth first, before the item's own key is checked.
        if (item->submenu() && item->submenu()->performKeyEquivalent(key, modifiers)) return true;
        if (item->keyEquivalent() != key || item->keyEquivalentModifierMask() != modifiers) continue;
        // The first item that matches key and modifiers ends the search; if it cannot run, the
        // answer is false and later items are not tried.
        if (item->isSeparatorItem() || !item->isEnabled() || !item->hasAction()) return false;
        auto action = item->action_;
        action(*item);
        return true;
    }
    return false;
}

}  // namespace halvo
