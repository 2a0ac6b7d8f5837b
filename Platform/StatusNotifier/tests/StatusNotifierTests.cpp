/*
 * Tests the StatusNotifierTray against a private session bus and a test watcher: each test puts
 * items on a StatusBar, starts the tray on that bus, then reads item properties, menu layouts and
 * signals over D-Bus while running the real main loop. The fixture owns the loop, bus, watcher and
 * tray and shares them with every test. SetUp skips the test when the private bus cannot start.
 * TearDown drops the tray first, lets the loop run briefly, then stops the watcher and the bus.
 * Helpers wrap the dbusmenu GetLayout and Event calls, and makeMenu builds a five-entry menu whose
 * actions append to chosen_.
 */
#include "Platform/StatusNotifier/StatusNotifierTray.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "Platform/StatusNotifier/StatusNotifierItem.h"
#include "Platform/StatusNotifier/tests/SessionBusTesting.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

// One node of a dbusmenu layout, as a host reads it.
struct MenuNode {
    int id = 0;
    std::map<std::string, std::string> props;  // each value printed as GVariant text
    std::vector<MenuNode> children;
};

// Turns one (i a{sv} av) layout tuple into a MenuNode, recursing into the children. The @ forms
// take new references to the property dict and child array, released at the end, and each value or
// child got from the iterator is unreffed after use. Values are printed without type annotations,
// so a string reads 'text' and a boolean reads true.
MenuNode readNode(GVariant* node) {
    MenuNode out;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &out.id, &props, &children);
    GVariantIter iter;
    g_variant_iter_init(&iter, props);
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        gchar* text = g_variant_print(value, FALSE);
        out.props[key] = text;
        g_free(text);
        g_variant_unref(value);
    }
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&iter, "v", &child)) {
        out.children.push_back(readNode(child));
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return out;
}

class StatusNotifierTest : public ::testing::Test {
protected:
    // installed_ is built from loop_, which is declared before it and so already constructed;
    // swapping the two member declarations would hand it an unbuilt loop.
    StatusNotifierTest() : installed_(loop_) {}

    void SetUp() override {
        // start returns a reason when the private bus cannot run, and the test is then skipped
        // rather than failed.
        if (auto why = bus_.start()) GTEST_SKIP() << *why;
        // pump_ lets the watcher's blocking calls wait by running this loop for up to 10 s until
        // their condition holds.
        pump_ = [this](const std::function<bool()>& done) { loop_.runUntil(done, 10s); };
        // What the watcher's thread sees wakes the loop to look again.
        MainLoop* loop = &loop_;
        watcher_.setWake([loop] { loop->post([] {}); });
    }
    void TearDown() override {
        // The tray is dropped while the watcher and bus are still running.
        tray_.reset();
        loop_.runUntil([] { return false; }, 50ms);  // lets GLib finish what the item left
        // The wake is cleared before the watcher stops, so its thread stops posting to loop_
        // before teardown goes on.
        watcher_.setWake(nullptr);
        watcher_.stop();
        bus_.stop();
    }

    // With ownName false the watcher does not take the watcher name, so the tray finds no watcher
    // until becomeWatcher is called.
    void startWatcher(bool ownName = true) {
        auto problem = watcher_.start(bus_.address(), ownName);
        ASSERT_FALSE(problem) << *problem;
    }

    void startTray() {
        StatusNotifierTray::Options options;
        options.busAddress = bus_.address();
        // Each message the tray reports as unavailable is kept in said_ for the tests to compare.
        options.unavailable = [this](const std::string& message) { said_.push_back(message); };
        tray_ = StatusNotifierTray::start(bar_, loop_, std::move(options));
        ASSERT_TRUE(tray_);
    }

    // Waits until at least count items have registered; more registrations also satisfy it.
    void waitForRegistration(std::size_t count = 1) {
        ASSERT_TRUE(loop_.runUntil([&] { return watcher_.registered().size() >= count; }, 10s))
            << "no item registered with the watcher";
    }

    // The most recently registered name; tests call this only after waitForRegistration, so the
    // list is not empty.
    std::string service() const { return watcher_.registered().back(); }

    testing::BusReply itemProperty(const std::string& name) {
        return watcher_.property(pump_, service(), kStatusNotifierItemPath, kStatusNotifierItemInterface, name);
    }

    // Requests the whole tree from parent id 0 with depth -1 and an empty property-name list.
    MenuNode layout(std::uint32_t* revision = nullptr) {
        auto reply = watcher_.call(pump_, service(), kStatusNotifierMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        EXPECT_TRUE(reply.value) << reply.error;
        // A failed call records a non-fatal failure and yields an empty node: id 0, no properties,
        // no children.
        if (!reply.value) return {};
        guint32 rev = 0;
        GVariant* tree = nullptr;
        // The reply is the revision followed by the root node, which readNode unpacks.
        g_variant_get(reply.value, "(u@(ia{sv}av))", &rev, &tree);
        if (revision) *revision = rev;
        MenuNode node = readNode(tree);
        g_variant_unref(tree);
        return node;
    }

    // Sends the "clicked" event for id with an int32 0 payload and timestamp 0; the tests expect
    // an error reply for an id the tray does not know.
    testing::BusReply click(int id) {
        return watcher_.call(pump_, service(), kStatusNotifierMenuPath, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    }

    // A menu like the tray's: a line, a separator, commands, a quit key.
    std::shared_ptr<Menu> makeMenu(const std::string& prefix) {
        // Entries in order: disabled line, separator, "toggle", "servers", Quit with key "q".
        auto menu = std::make_shared<Menu>();
        auto line = MenuItem::make(prefix + " line_with_underscore");
        line->setEnabled(false);
        menu->addItem(line);
        menu->addItem(MenuItem::separator());
        for (const char* id : {"toggle", "servers"}) {
            // id points to a string literal, so the captured pointer stays valid after the loop.
            auto item = MenuItem::make(prefix + " " + id, [this, id](MenuItem&) { chosen_.push_back(id); });
            item->setRepresentedObject(nlohmann::json(id));
            menu->addItem(item);
        }
        // Index 2 is "toggle", after the line and the separator, so one command is disabled and
        // can be checked to ignore clicks.
        menu->itemAt(2)->setEnabled(false);
        auto quit = MenuItem::make("Quit", [this](MenuItem&) { chosen_.push_back("quit"); }, "q");
        menu->addItem(quit);
        return menu;
    }

    MainLoop loop_{MainLoop::Mode::real};
    ScopedMainLoop installed_;
    testing::PrivateSessionBus bus_;
    testing::TestStatusNotifierWatcher watcher_;
    testing::Pump pump_;
    StatusBar bar_;
    std::shared_ptr<StatusNotifierTray> tray_;
    std::vector<std::string> said_;
    std::vector<std::string> chosen_;
};

// A 4x4 block at x 2..5, y 3..6 is coloured; the test then checks the tooltip, the fixed
// properties, both pixmap sizes and the change signals.
TEST_F(StatusNotifierTest, RegistersWithTheWatcherAndShowsTheButtonAsItIs) {
    startWatcher();
    auto item = bar_.statusItem(StatusBar::squareLength);
    // Distinct channels, so that a wrong byte order shows.
    Bitmap pixels(22, 22);
    for (int x = 2; x < 6; ++x)
        for (int y = 3; y < 7; ++y) pixels.setPixel(x, y, Rgba8{10, 20, 30, 255});
    auto image = Image::withBitmap(pixels, Size{22, 22});
    item->button().setImage(image);
    item->button().setToolTip("HalvoVPN: Protected");
    item->button().setAccessibilityLabel("HalvoVPN, Protected");
    item->setMenu(makeMenu("first"));
    startTray();
    waitForRegistration();
    // rfind from position 0 returns 0 only when the name starts with the prefix
    // org.kde.StatusNotifierItem-<pid>-.
    EXPECT_EQ(service().rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0), 0u) << service();
    EXPECT_TRUE(said_.empty());

    auto tip = itemProperty("ToolTip");
    ASSERT_TRUE(tip.value) << tip.error;
    const char* iconName = nullptr;
    const char* title = nullptr;
    const char* description = nullptr;
    // ToolTip is (icon name, pixmaps, title, description); passing nullptr skips the pixmap array.
    g_variant_get(tip.value, "(&sa(iiay)&s&s)", &iconName, nullptr, &title, &description);
    EXPECT_STREQ(title, "HalvoVPN: Protected");

    struct Text {
        const char* property;
        const char* expected;
    } texts[] = {{"IconAccessibleDesc", "'HalvoVPN, Protected'"}, {"Menu", "objectpath '/MenuBar'"},
                 {"ItemIsMenu", "true"}, {"Id", "'HalvoVPN'"}, {"Status", "'Active'"},
                 {"Category", "'ApplicationStatus'"}};
    for (const auto& text : texts) {
        auto reply = itemProperty(text.property);
        ASSERT_TRUE(reply.value) << text.property << reply.error;
        // Printed with type annotations, so an object path reads "objectpath '/MenuBar'" while
        // strings and booleans show no annotation.
        gchar* printed = g_variant_print(reply.value, TRUE);
        EXPECT_STREQ(printed, text.expected) << text.property;
        g_free(printed);
    }

    auto icon = itemProperty("IconPixmap");
    ASSERT_TRUE(icon.value) << icon.error;
    ASSERT_EQ(g_variant_n_children(icon.value), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        gint32 width = 0, height = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(icon.value, i, "(ii@ay)", &width, &height, &bytes);
        // Child 0 is the 22-pixel image and child 1 the 44-pixel one, twice the size.
        const int side = i == 0 ? 22 : 44;
        EXPECT_EQ(width, side);
        EXPECT_EQ(height, side);
        gsize size = 0;
        const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
        ASSERT_EQ(size, static_cast<gsize>(side * side * 4));
        // Inside the coloured block, at (3, 4) points: alpha, red, green, blue.
        const std::size_t at = (static_cast<std::size_t>(4 * (side / 22)) * side + 3 * (side / 22)) * 4;
        EXPECT_EQ((std::vector<int>{data[at], data[at + 1], data[at + 2], data[at + 3]}),
                  (std::vector<int>{255, 10, 20, 30}))
            << side;
        // data[0] is the alpha byte of the top-left pixel, which lies outside the block.
        EXPECT_EQ(data[0], 0) << "a transparent corner stays transparent";
        g_variant_unref(bytes);
    }

    // Changes reach the panel as the protocol's signals.
    item->button().setToolTip("HalvoVPN: Connecting");
    // A fresh 22x22 bitmap replaces the image so that NewIcon must be sent.
    item->button().setImage(Image::withBitmap(Bitmap(22, 22), Size{22, 22}));
    ASSERT_TRUE(loop_.runUntil(
        [&] { return watcher_.signalCount("NewToolTip") >= 1 && watcher_.signalCount("NewIcon") >= 1; }, 10s));
    tip = itemProperty("ToolTip");
    ASSERT_TRUE(tip.value);
    g_variant_get(tip.value, "(&sa(iiay)&s&s)", &iconName, nullptr, &title, &description);
    EXPECT_STREQ(title, "HalvoVPN: Connecting");
}

TEST_F(StatusNotifierTest, ExportsTheMenuAndRunsTheItemAHostClicks) {
    startWatcher();
    auto item = bar_.statusItem(StatusBar::squareLength);
    item->setMenu(makeMenu("first"));
    startTray();
    waitForRegistration();

    std::uint32_t revision = 0;
    MenuNode root = layout(&revision);
    EXPECT_EQ(root.id, 0);
    // The root is id 0 and lists the entries as its children.
    EXPECT_EQ(root.props["children-display"], "'submenu'");
    ASSERT_EQ(root.children.size(), 5u);
    const auto& children = root.children;
    // The single underscore is doubled, the dbusmenu form of a literal underscore in a label.
    EXPECT_EQ(children[0].props.at("label"), "'first line__with__underscore'");
    EXPECT_EQ(children[0].props.at("enabled"), "false");
    EXPECT_EQ(children[1].props.at("type"), "'separator'");
    EXPECT_EQ(children[2].props.at("label"), "'first toggle'");
    EXPECT_EQ(children[2].props.at("enabled"), "false");
    EXPECT_EQ(children[3].props.at("label"), "'first servers'");
    EXPECT_EQ(children[3].props.at("enabled"), "true");
    // The quit key "q" becomes a Control+q shortcut; entries without a key carry no shortcut
    // property.
    EXPECT_EQ(children[4].props.at("shortcut"), "[['Control', 'q']]");
    EXPECT_EQ(children[3].props.count("shortcut"), 0u);
    std::vector<int> ids;
    for (const auto& child : children) ids.push_back(child.id);
    EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size()) << "ids are unique";

    // A click is answered, then the item's action runs on the loop.
    auto reply = click(children[3].id);
    EXPECT_TRUE(reply.value) << reply.error;
    ASSERT_TRUE(loop_.runUntil([&] { return !chosen_.empty(); }, 10s));
    EXPECT_EQ(chosen_, (std::vector<std::string>{"servers"}));
    // Disabled items and separators do nothing; unknown ids are refused.
    EXPECT_TRUE(click(children[2].id).value);
    EXPECT_TRUE(click(children[1].id).value);
    // 9999 is no id in the menu, so the reply carries an error instead of a value.
    EXPECT_FALSE(click(9999).value);
    // The predicate never holds, so the loop runs the full 100 ms and any action wrongly queued
    // runs before the check.
    loop_.runUntil([] { return false; }, 100ms);
    EXPECT_EQ(chosen_, (std::vector<std::string>{"servers"}));

    // A new menu: hosts hear of it, and a click on the old menu's id reaches nothing.
    const std::size_t layoutSignals = watcher_.signalCount("LayoutUpdated");
    item->setMenu(makeMenu("second"));
    ASSERT_TRUE(loop_.runUntil([&] { return watcher_.signalCount("LayoutUpdated") > layoutSignals; }, 10s));
    std::uint32_t newRevision = 0;
    MenuNode renewed = layout(&newRevision);
    EXPECT_GT(newRevision, revision);
    ASSERT_EQ(renewed.children.size(), 5u);
    EXPECT_EQ(renewed.children[3].props.at("label"), "'second servers'");
    // An id from the first layout is refused once the menu is replaced.
    EXPECT_FALSE(click(children[3].id).value);
    // Entry 4 is Quit, so chosen_ becomes {"servers", "quit"}.
    EXPECT_TRUE(click(renewed.children[4].id).value);
    ASSERT_TRUE(loop_.runUntil([&] { return chosen_.size() == 2; }, 10s));
    EXPECT_EQ(chosen_.back(), "quit");

    // The item leaves the bar: its name leaves the bus.
    const std::string name = service();
    EXPECT_TRUE(watcher_.hasOwner(pump_, name));
    bar_.removeStatusItem(item);
    // The tray's item list empties at once, while the name's release is waited for.
    EXPECT_TRUE(tray_->items().empty());
    EXPECT_TRUE(loop_.runUntil([&] { return !watcher_.hasOwner(pump_, name); }, 10s));
}

// Two items and no watcher name: one message in all, then both register once the name appears.
TEST_F(StatusNotifierTest, WithoutAWatcherSaysSoOnceAndRegistersWhenOneAppears) {
    startWatcher(/*ownName=*/false);
    (void)bar_.statusItem(StatusBar::squareLength);
    (void)bar_.statusItem(StatusBar::squareLength);
    startTray();
    ASSERT_TRUE(loop_.runUntil([&] { return !said_.empty(); }, 10s));
    // The extra 200 ms gives a second message time to arrive before the check.
    loop_.runUntil([] { return false; }, 200ms);
    EXPECT_EQ(said_, (std::vector<std::string>{"no StatusNotifierWatcher on the session bus: the tray item is not shown"}));
    EXPECT_TRUE(watcher_.registered().empty());

    watcher_.becomeWatcher();
    waitForRegistration(2);
    EXPECT_EQ(said_.size(), 1u);
}

TEST_F(StatusNotifierTest, TheBarIsShownToAPersonOnlyWhileATrayHostIsRegistered) {
    std::vector<bool> told;
    const ObserverToken token = bar_.addShownObserver([&](bool shown) { told.push_back(shown); });
    startWatcher(/*ownName=*/false);
    // Set before the watcher name is taken, so the bare watcher reports no host.
    watcher_.setHostRegistered(false);
    startTray();
    // No watcher on the bus: nothing shows the items.
    ASSERT_TRUE(loop_.runUntil([&] { return !bar_.isShownToPerson(); }, 10s));

    // A watcher without a host (a bare StatusNotifierWatcher, no panel).
    watcher_.becomeWatcher();
    // Waits 300 ms so a wrong change to shown would have time to happen.
    loop_.runUntil([] { return false; }, 300ms);
    EXPECT_FALSE(bar_.isShownToPerson());

    // A panel's tray registers, leaves, and comes back.
    for (bool registered : {true, false, true}) {
        watcher_.setHostRegistered(registered);
        EXPECT_TRUE(loop_.runUntil([&] { return bar_.isShownToPerson() == registered; }, 10s)) << registered;
    }
    // The watcher itself goes.
    watcher_.stop();
    EXPECT_TRUE(loop_.runUntil([&] { return !bar_.isShownToPerson(); }, 10s));
    // Five changes: no watcher, host registered, host gone, host back, watcher gone; the
    // bare-watcher stage adds none.
    EXPECT_EQ(told, (std::vector<bool>{false, true, false, true, false}));
    bar_.removeShownObserver(token);
}

TEST_F(StatusNotifierTest, WithoutASessionBusSaysSoAndShowsNothing) {
    // With both variables cleared, sessionBusAddress finds no address, so start returns null and
    // reports it once.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) ::unsetenv(name);
    EXPECT_EQ(StatusNotifierTray::sessionBusAddress(), std::nullopt);
    StatusNotifierTray::Options options;
    options.unavailable = [this](const std::string& message) { said_.push_back(message); };
    EXPECT_EQ(StatusNotifierTray::start(bar_, loop_, std::move(options)), nullptr);
    EXPECT_EQ(said_, (std::vector<std::string>{"no session bus: the tray item is not shown"}));
    EXPECT_FALSE(bar_.isShownToPerson());

    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    EXPECT_EQ(StatusNotifierTray::sessionBusAddress(), bus_.address());
}

}  // namespace
}  // namespace halvo
