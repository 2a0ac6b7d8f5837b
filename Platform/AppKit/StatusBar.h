#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/Appearance.h"
#include "Platform/AppKit/Bitmap.h"
#include "Platform/AppKit/Image.h"
#include "Platform/AppKit/Menu.h"
#include "Platform/AppKit/ObserverList.h"

namespace halvo {

class StatusBar;
class StatusItem;

// What changed on a status item, for observers that show it.
enum class StatusItemChange {
    added,
    image,
    title,
    toolTip,
    accessibilityLabel,
    menu,  // a new menu, or a change inside the menu
    removed,
};
[[nodiscard]] const char* toString(StatusItemChange change);

// The clickable part of a status item.
class StatusBarButton {
public:
    [[nodiscard]] const std::shared_ptr<Image>& image() const { return image_; }
    void setImage(std::shared_ptr<Image> image);
    [[nodiscard]] const std::string& title() const { return title_; }
    void setTitle(std::string title);
    [[nodiscard]] const std::string& toolTip() const { return toolTip_; }
    void setToolTip(std::string toolTip);
    [[nodiscard]] const std::string& accessibilityLabel() const { return accessibilityLabel_; }
    void setAccessibilityLabel(std::string label);

private:
    friend class StatusItem;
    explicit StatusBarButton(StatusItem& item) : item_(item) {}
    StatusItem& item_;
    std::shared_ptr<Image> image_;
    std::string title_;
    std::string toolTip_;
    std::string accessibilityLabel_;
};

// One item in the status bar, with a button and an optional menu. Main thread.
class StatusItem {
public:
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;
    ~StatusItem();

    [[nodiscard]] double length() const { return length_; }
    [[nodiscard]] StatusBarButton& button() { return button_; }
    [[nodiscard]] const StatusBarButton& button() const { return button_; }

    [[nodiscard]] const std::shared_ptr<Menu>& menu() const { return menu_; }
    void setMenu(std::shared_ptr<Menu> menu);

    // Removed from its bar; a removed item shows nothing any more.
    [[nodiscard]] bool isRemoved() const { return bar_ == nullptr; }

    // A person choosing the first menu item whose represented object equals
    // `object`; answers whether an action ran.
    bool chooseMenuItem(const nlohmann::json& object);

private:
    friend class StatusBar;
    friend class StatusBarButton;
    StatusItem(StatusBar& bar, double length);
    void changed(StatusItemChange change);

    StatusBar* bar_;
    double length_;
    StatusBarButton button_;
    std::shared_ptr<Menu> menu_;
    ObserverToken menuObservation_;
};

// The system status bar (the menu bar's extras area). Main thread.
class StatusBar {
public:
    // Item lengths: a square as tall as the bar, or as wide as the content.
    static constexpr double squareLength = -2;
    static constexpr double variableLength = -1;
    static constexpr double thickness = 22;

    StatusBar() = default;
    StatusBar(const StatusBar&) = delete;
    StatusBar& operator=(const StatusBar&) = delete;
    ~StatusBar();

    // The process's status bar: the installed one, else one made on first
    // use and never destroyed.
    static StatusBar& system();
    static StatusBar* setSystemForTesting(StatusBar* bar);

    [[nodiscard]] std::shared_ptr<StatusItem> statusItem(double length);
    void removeStatusItem(const std::shared_ptr<StatusItem>& item);
    [[nodiscard]] const std::vector<std::shared_ptr<StatusItem>>& items() const { return items_; }

    // The bar's own look; it decides the colour template images are drawn in.
    [[nodiscard]] Appearance appearance() const { return appearance_; }
    void setAppearance(Appearance appearance) { appearance_ = appearance; }
    // An image as this bar shows it at `scale` pixels per point: template
    // images take white on a dark bar and black otherwise (alpha kept); other
    // images are shown as drawn.
    [[nodiscard]] Bitmap renderButtonImage(const Image& image, double scale) const;

    // Every change of every item, the additions and removals included.
    [[nodiscard]] ObserverToken addObserver(std::function<void(StatusItem&, StatusItemChange)> callback) {
        return observers_.add(std::move(callback));
    }
    void removeObserver(ObserverToken token) { observers_.remove(token); }

    // Whether a person can see the bar's items: true unless the desktop
    // behind the bar reports that nothing shows them (no panel that hosts
    // tray items). Observers are told each change.
    [[nodiscard]] bool isShownToPerson() const { return shownToPerson_; }
    void setShownToPerson(bool shown);
    [[nodiscard]] ObserverToken addShownObserver(std::function<void(bool)> callback) {
        return shownObservers_.add(std::move(callback));
    }
    void removeShownObserver(ObserverToken token) { shownObservers_.remove(token); }

private:
    friend class StatusItem;
    Appearance appearance_ = Appearance::darkAqua;
    std::vector<std::shared_ptr<StatusItem>> items_;
    ObserverList<StatusItem&, StatusItemChange> observers_;
    bool shownToPerson_ = true;
    ObserverList<bool> shownObservers_;
};

}  // namespace halvo
