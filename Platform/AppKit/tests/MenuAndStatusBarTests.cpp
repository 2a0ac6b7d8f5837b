/*
 * Tests menus, status items, the application's main menu and their JSON descriptions. Menu items
 * carry a title, key equivalent, enabled flag, represented object, action and an optional submenu.
 * A menu runs only enabled actions and tells its observers of each real change, including changes
 * deep in its items and submenus. An item belongs to one menu at a time. A status bar reports the
 * changes of its items, their buttons and their current menu to its observers. jsonDescription
 * turns menus, status items and windows into the JSON the tests compare against.
 */
#include <gtest/gtest.h>

#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/JsonDescription.h"
#include "Platform/AppKit/Menu.h"
#include "Platform/AppKit/StatusBar.h"

namespace halvo {
namespace {

TEST(Menu, ItemsCarryTheirAttributes) {
    auto quit = MenuItem::make("Quit HalvoVPN", [](MenuItem&) {}, "q");
    EXPECT_EQ(quit->keyEquivalent(), "q");
    // A key equivalent given without modifiers defaults to the command modifier.
    EXPECT_EQ(quit->keyEquivalentModifierMask(), kKeyModifierCommand);
    EXPECT_TRUE(quit->isEnabled());
    EXPECT_FALSE(quit->representedObject());

    auto separator = MenuItem::separator();
    EXPECT_TRUE(separator->isSeparatorItem());
    EXPECT_FALSE(separator->isEnabled());

    auto item = MenuItem::make("x");
    // JSON null is a represented object of its own, distinct from having none. Only std::nullopt
    // clears it.
    for (const nlohmann::json& value :
         {nlohmann::json("toggle"), nlohmann::json(42), nlohmann::json({{"id", 1}}), nlohmann::json(nullptr)}) {
        item->setRepresentedObject(value);
        ASSERT_TRUE(item->representedObject());
        EXPECT_EQ(*item->representedObject(), value);
    }
    item->setRepresentedObject(std::nullopt);
    EXPECT_FALSE(item->representedObject());
}

TEST(Menu, ChoosingRunsOnlyEnabledActions) {
    auto menu = std::make_shared<Menu>();
    std::vector<std::string> chosen;
    auto record = [&](MenuItem& item) { chosen.push_back(item.title()); };
    menu->addItem(MenuItem::make("HalvoVPN · Disconnected"));  // no action
    menu->addItem(MenuItem::separator());
    menu->addItem(MenuItem::make("Connect", record));
    menu->addItem(MenuItem::make("Open", record));
    menu->itemAt(2)->setEnabled(false);

    // Returns false for an item without an action (0), a separator (1), a disabled item (2) and an
    // index past the end (9). Only item 3 runs.
    EXPECT_FALSE(menu->performActionForItem(0));
    EXPECT_FALSE(menu->performActionForItem(1));
    EXPECT_FALSE(menu->performActionForItem(2));
    EXPECT_TRUE(menu->performActionForItem(3));
    EXPECT_FALSE(menu->performActionForItem(9));
    EXPECT_EQ(chosen, std::vector<std::string>{"Open"});

    // An action that empties its own menu keeps its item alive while it runs.
    menu->itemAt(3)->setAction([&](MenuItem& item) {
        menu->removeAllItems();
        chosen.push_back(item.title());
    });
    EXPECT_TRUE(menu->performActionForItem(3));
    EXPECT_EQ(chosen.back(), "Open");
    EXPECT_EQ(menu->numberOfItems(), 0u);
}

TEST(Menu, ChangesReachObserversAndItemsBelongToOneMenu) {
    auto a = std::make_shared<Menu>();
    auto b = std::make_shared<Menu>();
    int aChanges = 0, bChanges = 0;
    (void)a->addObserver([&](const Menu&) { ++aChanges; });
    (void)b->addObserver([&](const Menu&) { ++bChanges; });
    auto item = MenuItem::make("Connect");
    a->addItem(item);
    item->setEnabled(false);
    item->setEnabled(false);  // no change
    item->setTitle("Disconnect");
    item->setRepresentedObject("toggle");
    item->setKeyEquivalent("d");
    // Five changes: the add, the first setEnabled, the title, the represented object and the key
    // equivalent. The repeated setEnabled(false) counts nothing.
    EXPECT_EQ(aChanges, 5);

    b->addItem(item);  // moves
    EXPECT_EQ(a->numberOfItems(), 0u);
    EXPECT_EQ(item->menu(), b);
    item->setTitle("Connect");
    // The move notifies both menus: `a` loses the item, giving 6, and `b` gains it, giving 1. The
    // later title change goes to `b` alone, giving 2.
    EXPECT_EQ(aChanges, 6);
    EXPECT_EQ(bChanges, 2);
    EXPECT_EQ(b->itemWithRepresentedObject("toggle"), item);
    EXPECT_EQ(b->itemWithRepresentedObject("other"), nullptr);
}

class StatusBarTest : public ::testing::Test {
protected:
    // Records each change as its string name. take() returns the list so far and empties it.
    void SetUp() override {
        (void)bar.addObserver([this](StatusItem&, StatusItemChange c) { changes.emplace_back(toString(c)); });
    }
    std::vector<std::string> take() { return std::exchange(changes, {}); }
    StatusBar bar;
    std::vector<std::string> changes;
};

TEST_F(StatusBarTest, ItemButtonAndMenuChangesAreReported) {
    auto item = bar.statusItem(StatusBar::squareLength);
    EXPECT_EQ(item->length(), StatusBar::squareLength);
    auto image = std::make_shared<Image>(Size{22, 22});
    item->button().setImage(image);
    item->button().setToolTip("HalvoVPN: Disconnected");
    item->button().setAccessibilityLabel("HalvoVPN, Disconnected");
    item->button().setToolTip("HalvoVPN: Disconnected");  // same text: no change
    item->button().setTitle("");
    // Creating the item reports "added". The repeated tool tip and the empty title report nothing.
    EXPECT_EQ(take(), (std::vector<std::string>{"added", "image", "toolTip", "accessibilityLabel"}));

    auto menu = std::make_shared<Menu>();
    item->setMenu(menu);
    menu->addItem(MenuItem::make("Connect"));
    menu->itemAt(0)->setEnabled(false);
    auto replacement = std::make_shared<Menu>();
    item->setMenu(replacement);
    menu->itemAt(0)->setEnabled(true);  // the old menu no longer reports
    // Four menu changes: setting the menu, adding an item, disabling it, and switching to the
    // replacement. After the switch the old menu is no longer watched.
    EXPECT_EQ(take(), (std::vector<std::string>{"menu", "menu", "menu", "menu"}));

    bar.removeStatusItem(item);
    EXPECT_TRUE(item->isRemoved());
    item->button().setToolTip("after removal");
    // After removal, the item's button changes are not reported.
    EXPECT_EQ(take(), std::vector<std::string>{"removed"});
    EXPECT_TRUE(bar.items().empty());
}

TEST_F(StatusBarTest, ChoosingAMenuItemByItsRepresentedObject) {
    auto item = bar.statusItem(StatusBar::squareLength);
    std::vector<std::string> chosen;
    auto menu = std::make_shared<Menu>();
    for (const char* id : {"toggle", "home", "quit"}) {
        auto entry = MenuItem::make(id, [&](MenuItem& m) { chosen.push_back(m.representedObject()->get<std::string>()); });
        entry->setRepresentedObject(id);
        menu->addItem(entry);
    }
    menu->itemAt(0)->setEnabled(false);
    item->setMenu(menu);
    // chooseMenuItem finds items by represented object and fails for a disabled item or for an
    // unknown id.
    EXPECT_FALSE(item->chooseMenuItem("toggle"));
    EXPECT_FALSE(item->chooseMenuItem("missing"));
    // An action that rebuilds the item's menu, as a tray refresh does.
    menu->itemAt(1)->setAction([&](MenuItem&) {
        chosen.push_back("home");
        item->setMenu(std::make_shared<Menu>());
    });
    EXPECT_TRUE(item->chooseMenuItem("home"));
    EXPECT_EQ(chosen, std::vector<std::string>{"home"});
    EXPECT_FALSE(item->chooseMenuItem("quit"));  // the new menu is empty
}

}  // namespace
}  // namespace halvo

namespace halvo {
namespace {

TEST(Menu, KeyEquivalentsReachSubmenusAndNeedExactModifiers) {
    std::vector<std::string> chosen;
    auto appMenu = std::make_shared<Menu>("HalvoVPN");
    appMenu->addItem(MenuItem::make("About HalvoVPN", [&](MenuItem&) { chosen.push_back("about"); }));
    appMenu->addItem(MenuItem::make("Show HalvoVPN", [&](MenuItem&) { chosen.push_back("show"); }, "0"));
    auto quit = MenuItem::make("Quit", [&](MenuItem&) { chosen.push_back("quit"); }, "q");
    quit->setEnabled(false);
    appMenu->addItem(quit);
    auto main = std::make_shared<Menu>();
    auto top = MenuItem::make("HalvoVPN");
    top->setSubmenu(appMenu);
    main->addItem(top);

    // Key equivalents are found in submenus. The modifiers must match exactly, so adding shift
    // misses. A disabled item or an empty key does nothing.
    EXPECT_TRUE(main->performKeyEquivalent("0", kKeyModifierCommand));
    EXPECT_FALSE(main->performKeyEquivalent("0", kKeyModifierCommand | kKeyModifierShift));
    EXPECT_FALSE(main->performKeyEquivalent("q", kKeyModifierCommand));  // disabled
    EXPECT_FALSE(main->performKeyEquivalent("", kKeyModifierCommand));
    EXPECT_EQ(chosen, std::vector<std::string>{"show"});

    Application app;
    std::vector<std::string> changes;
    (void)app.addObserver([&](Application&, ApplicationChange c) { changes.emplace_back(toString(c)); });
    app.setMainMenu(main);
    quit->setEnabled(true);  // deep inside: still a change of the main menu
    // Setting the main menu reports once, and enabling an item inside its submenu reports again.
    EXPECT_EQ(changes, (std::vector<std::string>{"mainMenu", "mainMenu"}));
    // Keys such as keyEquivalent appear only when set. Quit shows enabled because it was enabled
    // again above.
    EXPECT_EQ(jsonDescription(*main),
              nlohmann::json::parse(R"([{"title":"HalvoVPN","enabled":true,"submenu":[
                  {"title":"About HalvoVPN","enabled":true},
                  {"title":"Show HalvoVPN","enabled":true,"keyEquivalent":"0"},
                  {"title":"Quit","enabled":true,"keyEquivalent":"q"}]}])"));
}

TEST(JsonDescription, StatusItemAndWindowAsSeen) {
    StatusBar bar;
    auto item = bar.statusItem(StatusBar::squareLength);
    auto image = std::make_shared<Image>(Size{22, 22});
    image->setTemplate(true);
    image->setAccessibilityDescription("Disconnected");
    item->button().setImage(image);
    item->button().setToolTip("HalvoVPN: Disconnected");
    item->button().setAccessibilityLabel("HalvoVPN, Disconnected");
    auto menu = std::make_shared<Menu>();
    auto line = MenuItem::make("HalvoVPN · Disconnected");
    line->setEnabled(false);
    menu->addItem(line);
    menu->addItem(MenuItem::separator());
    auto toggle = MenuItem::make("Connect", [](MenuItem&) {});
    toggle->setRepresentedObject("toggle");
    menu->addItem(toggle);
    item->setMenu(menu);
    // A separator is described only as {"separator":true}, and representedObject appears only on
    // the item that has one.
    EXPECT_EQ(jsonDescription(*item), nlohmann::json::parse(R"({
        "toolTip":"HalvoVPN: Disconnected","accessibilityLabel":"HalvoVPN, Disconnected",
        "image":{"template":true,"accessibilityDescription":"Disconnected"},
        "menu":[{"title":"HalvoVPN · Disconnected","enabled":false},{"separator":true},
                {"title":"Connect","enabled":true,"representedObject":"toggle"}]})"));
    bar.removeStatusItem(item);
    EXPECT_EQ(jsonDescription(*item)["removed"], true);

    Window window({420, 740}, "HalvoVPN");
    window.setIdentifier("main");
    window.setContentMinSize({390, 680});
    window.setContentMaxSize({460, 900});
    window.setBackgroundColor(Color::rgb255(13, 23, 28));
    window.setAppearance(Appearance::darkAqua);
    window.makeKeyAndOrderFront();
    // Sizes are listed as [width, height], the colour as 0–255 components with alpha, and the
    // appearance by its name.
    EXPECT_EQ(jsonDescription(window), nlohmann::json::parse(R"({
        "identifier":"main","title":"HalvoVPN","contentSize":[420.0,740.0],"contentMinSize":[390.0,680.0],
        "contentMaxSize":[460.0,900.0],"visible":true,"miniaturized":false,"key":true,
        "backgroundColor":[13,23,28,255],"appearance":"NSAppearanceNameDarkAqua"})"));
}

}  // namespace
}  // namespace halvo
