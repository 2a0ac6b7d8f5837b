#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AppKit/ObserverList.h"

namespace halvo {

class Menu;

// Modifier keys of a key equivalent (bit set).
enum KeyModifier : unsigned {
    kKeyModifierCommand = 1u << 0,
    kKeyModifierShift = 1u << 1,
    kKeyModifierOption = 1u << 2,
    kKeyModifierControl = 1u << 3,
};

// One entry of a menu: a titled command or a separator. Main thread.
class MenuItem : public std::enable_shared_from_this<MenuItem> {
public:
    MenuItem() = default;
    MenuItem(const MenuItem&) = delete;
    MenuItem& operator=(const MenuItem&) = delete;
    ~MenuItem();

    // Called with the chosen item.
    using Action = std::function<void(MenuItem&)>;

    // A titled item; enabled, no represented object, no key equivalent.
    [[nodiscard]] static std::shared_ptr<MenuItem> make(std::string title, Action action = {},
                                                        std::string keyEquivalent = "");
    [[nodiscard]] static std::shared_ptr<MenuItem> separator();

    [[nodiscard]] const std::string& title() const { return title_; }
    void setTitle(std::string title);
    [[nodiscard]] bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    [[nodiscard]] bool isSeparatorItem() const { return separator_; }

    // Any value the owner attaches; nullopt when none (a JSON null is a value).
    [[nodiscard]] const std::optional<nlohmann::json>& representedObject() const { return representedObject_; }
    void setRepresentedObject(std::optional<nlohmann::json> object);

    // The key (such as "q") that chooses the item with `keyEquivalentModifierMask`.
    [[nodiscard]] const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(std::string key);
    // Command unless set otherwise.
    [[nodiscard]] unsigned keyEquivalentModifierMask() const { return modifiers_; }
    void setKeyEquivalentModifierMask(unsigned mask);

    // A menu that opens from this item; changes inside it count as changes
    // of this item.
    [[nodiscard]] const std::shared_ptr<Menu>& submenu() const { return submenu_; }
    void setSubmenu(std::shared_ptr<Menu> submenu);

    [[nodiscard]] bool hasAction() const { return static_cast<bool>(action_); }
    void setAction(Action action) { action_ = std::move(action); }

    // The menu that holds the item, if any.
    [[nodiscard]] std::shared_ptr<Menu> menu() const { return menu_.lock(); }

private:
    friend class Menu;
    void changed();

    std::string title_;
    bool enabled_ = true;
    bool separator_ = false;
    std::optional<nlohmann::json> representedObject_;
    std::string keyEquivalent_;
    unsigned modifiers_ = kKeyModifierCommand;
    Action action_;
    std::shared_ptr<Menu> submenu_;
    ObserverToken submenuObservation_;
    std::weak_ptr<Menu> menu_;
};

// An ordered list of items. Every change to the list or to an item in it is
// reported to the menu's observers. Make menus with std::make_shared so that
// item changes can reach them.
class Menu : public std::enable_shared_from_this<Menu> {
public:
    explicit Menu(std::string title = "") : title_(std::move(title)) {}
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;
    ~Menu();

    [[nodiscard]] const std::string& title() const { return title_; }

    // Adds `item` at the end; an item held by another menu leaves that one.
    void addItem(std::shared_ptr<MenuItem> item);
    void insertItem(std::shared_ptr<MenuItem> item, std::size_t index);
    void removeItem(std::size_t index);
    void removeAllItems();

    [[nodiscard]] const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
    [[nodiscard]] std::size_t numberOfItems() const { return items_.size(); }
    [[nodiscard]] std::shared_ptr<MenuItem> itemAt(std::size_t index) const;
    // The first item whose represented object equals `object`.
    [[nodiscard]] std::shared_ptr<MenuItem> itemWithRepresentedObject(const nlohmann::json& object) const;

    // What a person's choice of the item at `index` does: runs its action if
    // it is enabled, not a separator and has one. Answers whether it ran.
    bool performActionForItem(std::size_t index);
    // What pressing `key` with `modifiers` does: chooses the first enabled
    // item, here or in a submenu, with that key equivalent and exactly those
    // modifiers. Answers whether an action ran.
    bool performKeyEquivalent(const std::string& key, unsigned modifiers);

    [[nodiscard]] ObserverToken addObserver(std::function<void(const Menu&)> callback) {
        return observers_.add(std::move(callback));
    }
    void removeObserver(ObserverToken token) { observers_.remove(token); }

private:
    friend class MenuItem;
    void changed() { observers_.notify(*this); }
    void adopt(const std::shared_ptr<MenuItem>& item);

    std::string title_;
    std::vector<std::shared_ptr<MenuItem>> items_;
    ObserverList<const Menu&> observers_;
};

}  // namespace halvo
