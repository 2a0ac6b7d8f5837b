/*
 * Covers the desktop shell's tray. trayPresentation maps a connection state and an optional health
 * value to one of nine looks, each with a title and an ink colour, and makeTrayImage tints a
 * template image with that ink. makeTrayView turns the script's tray record into a menu, a tooltip
 * and an accessibility label. The DesktopShellTest cases check that install() configures every
 * window but creates the status item only once, that updateTray replaces the whole record and
 * redraws, and that menu choices show the window before the chosen id reaches the core's action
 * handler.
 */
#include <gtest/gtest.h>

#include "App/Desktop/DesktopPreferences.h"
#include "App/Desktop/TrayMenu.h"
#include "App/Desktop/tests/DesktopShellFixture.h"
#include "Platform/AppKit/JsonDescription.h"

namespace halvo::testing {
namespace {

// ---- the nine looks ---------------------------------------------------------

TEST(TrayPresentationTest, StateAndHealthChooseTheLook) {
    // Matching is exact and case-sensitive, so "Online" gives checking and "Connected" gives
    // disconnected. Health only splits the connected state, and every other known state ignores
    // it. Anything unrecognised, the empty string included, is disconnected.
    struct Case {
        const char* state;
        std::optional<const char*> health;
        TrayPresentation expected;
    };
    const Case cases[] = {
        {"connected", "online", TrayPresentation::protected_},
        {"connected", "unreachable", TrayPresentation::unreachable},
        {"connected", "mismatch", TrayPresentation::mismatch},
        {"connected", std::nullopt, TrayPresentation::checking},
        {"connected", "Online", TrayPresentation::checking},
        {"connected", "checking", TrayPresentation::checking},
        {"connecting", "online", TrayPresentation::connecting},
        {"reconnecting", std::nullopt, TrayPresentation::reconnecting},
        {"disconnecting", "mismatch", TrayPresentation::disconnecting},
        {"failed", "online", TrayPresentation::failed},
        {"disconnected", "online", TrayPresentation::disconnected},
        {"Connected", "online", TrayPresentation::disconnected},
        {"", std::nullopt, TrayPresentation::disconnected},
        {"invalid", std::nullopt, TrayPresentation::disconnected},
    };
    for (const auto& c : cases) {
        // Converts the stored const char* into the optional string_view that trayPresentation
        // takes, with nullopt standing for no health.
        auto health = c.health ? std::optional<std::string_view>(*c.health) : std::nullopt;
        EXPECT_EQ(trayPresentation(c.state, health), c.expected) << c.state << " / " << c.health.value_or("none");
    }
}

TEST(TrayPresentationTest, TitlesAndInks) {
    struct Case {
        TrayPresentation presentation;
        const char* title;
        Color ink;
    };
    const Case cases[] = {
        {TrayPresentation::disconnected, "Disconnected", Color::black()},
        {TrayPresentation::connecting, "Connecting", Color::sRGB(0.96, 0.68, 0.29)},
        {TrayPresentation::checking, "Checking connection", Color::sRGB(0.23, 0.58, 0.88)},
        {TrayPresentation::protected_, "Protected", Color::sRGB(0.24, 0.86, 0.72)},
        {TrayPresentation::reconnecting, "Reconnecting", Color::sRGB(0.96, 0.68, 0.29)},
        {TrayPresentation::disconnecting, "Disconnecting", Color::sRGB(0.96, 0.68, 0.29)},
        {TrayPresentation::unreachable, "Connection check failed", Color::sRGB(0.23, 0.58, 0.88)},
        {TrayPresentation::mismatch, "VPN IP could not be verified", Color::sRGB(0.23, 0.58, 0.88)},
        {TrayPresentation::failed, "Connection failed", Color::sRGB(0.97, 0.40, 0.34)},
    };
    // Ties kAllTrayPresentations to exactly these nine entries in declaration order, so a look
    // added without a title and ink fails here.
    ASSERT_EQ(std::size(cases), kAllTrayPresentations.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(kAllTrayPresentations[i], cases[i].presentation);  // declaration order
        EXPECT_EQ(trayTitle(cases[i].presentation), cases[i].title);
        EXPECT_EQ(trayInk(cases[i].presentation), cases[i].ink) << cases[i].title;
    }
}

// A 2 × 1 template: an opaque grey pixel and a half-transparent one, at 1x
// and a 4 × 2 representation at 2x.
std::shared_ptr<Image> pixelTemplate() {
    auto image = std::make_shared<Image>(Size{2, 1});
    Bitmap one(2, 1);
    one.setPixel(0, 0, {128, 128, 128, 255});
    one.setPixel(1, 0, {0, 0, 0, 128});
    image->addRepresentation({one, {2, 1}});
    // This representation has the same 2 × 1 point size but a 4 × 2 bitmap, and render(2) picks
    // it; each 1x pixel becomes a 2 × 2 block.
    Bitmap two(4, 2);
    for (int y = 0; y < 2; ++y) {
        two.setPixel(0, y, {128, 128, 128, 255});
        two.setPixel(1, y, {128, 128, 128, 255});
        two.setPixel(2, y, {0, 0, 0, 128});
        two.setPixel(3, y, {0, 0, 0, 128});
    }
    image->addRepresentation({two, {2, 1}});
    return image;
}

TEST(TrayPresentationTest, TintingFillsOnlyOpaquePixelsAndKeepsAlpha) {
    auto templateImage = pixelTemplate();
    // Every pixel takes the ink colour and keeps its own alpha. 0.97, 0.40, 0.34 × 255 rounds to
    // 247, 102, 87, and the half-transparent black pixel becomes the ink at alpha 128.
    const Bitmap failed = makeTrayImage(TrayPresentation::failed, templateImage)->render(1);
    ASSERT_EQ(failed.width(), 2);
    EXPECT_EQ(failed.pixel(0, 0), (Rgba8{247, 102, 87, 255}));  // 0.97, 0.40, 0.34
    EXPECT_EQ(failed.pixel(1, 0), (Rgba8{247, 102, 87, 128}));  // the ink, the template's alpha

    // At 2x the 2x representation is used and tinted the same way.
    const Bitmap sharp = makeTrayImage(TrayPresentation::protected_, templateImage)->render(2);
    ASSERT_EQ(sharp.width(), 4);
    // 0.24, 0.86, 0.72 × 255 rounds to 61, 219, 184. Pixel (1,1) lies in the opaque half of the 4
    // × 2 bitmap and pixel (3,0) in the translucent half.
    EXPECT_EQ(sharp.pixel(1, 1), (Rgba8{61, 219, 184, 255}));
    EXPECT_EQ(sharp.pixel(3, 0).a, 128);

    // Disconnected is the template as it stands.
    const Bitmap plain = makeTrayImage(TrayPresentation::disconnected, templateImage)->render(1);
    EXPECT_EQ(plain.pixel(0, 0), (Rgba8{128, 128, 128, 255}));
    EXPECT_EQ(plain.pixel(1, 0), (Rgba8{0, 0, 0, 128}));

    // Without a context nothing is drawn; without a template the image is empty.
    EXPECT_FALSE(makeTrayImage(TrayPresentation::failed, templateImage)->draw({0, 0, 2, 1}));
    // An Image with a size but no bitmap renders fully transparent, checked at a pixel near its
    // centre.
    const Bitmap empty = makeTrayImage(TrayPresentation::failed, std::make_shared<Image>(Size{22, 22}))->render(1);
    EXPECT_EQ(empty.pixel(10, 10).a, 0);
}

// ---- menu from the tray record ----------------------------------------------

nlohmann::json describe(const TrayView& view) { return jsonDescription(*view.menu); }

TEST(TrayMenuTest, DefaultsBeforeAnyUpdate) {
    // An empty record gives the disconnected look, and Connect is disabled because canConnect is
    // absent. Items are compared key by key, so extra keys in the description do not fail the
    // test. Only the last item, Quit, has a key equivalent, with the command modifier, and the
    // header line has no action.
    const TrayView view = makeTrayView(nlohmann::json::object(), [](MenuItem&) {});
    EXPECT_EQ(view.presentation, TrayPresentation::disconnected);
    EXPECT_EQ(view.toolTip, "HalvoVPN: Disconnected");
    EXPECT_EQ(view.accessibilityLabel, "HalvoVPN, Disconnected");
    const auto items = describe(view);
    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"title": "HalvoVPN \u00b7 Disconnected", "enabled": false},
        {"separator": true},
        {"title": "Connect", "enabled": false, "representedObject": "toggle"},
        {"title": "Open HalvoVPN", "enabled": true, "representedObject": "home"},
        {"title": "Servers\u2026", "enabled": true, "representedObject": "servers"},
        {"title": "Settings\u2026", "enabled": true, "representedObject": "settings"},
        {"separator": true},
        {"title": "Quit HalvoVPN", "enabled": true, "representedObject": "quit", "keyEquivalent": "q"}
    ])");
    ASSERT_EQ(items.size(), expected.size()) << items.dump(1);
    for (std::size_t i = 0; i < items.size(); ++i)
        for (const auto& [key, value] : expected[i].items()) EXPECT_EQ(items[i][key], value) << i << " " << key;
    for (std::size_t i = 0; i + 1 < items.size(); ++i) EXPECT_FALSE(items[i].contains("keyEquivalent")) << i;
    EXPECT_EQ(view.menu->itemAt(7)->keyEquivalentModifierMask(), kKeyModifierCommand);
    EXPECT_FALSE(view.menu->itemAt(0)->hasAction());
}

TEST(TrayMenuTest, RecordValuesAndTheirFallbacks) {
    struct Case {
        const char* record;
        const char* titleLine;
        std::optional<const char*> serverLine;
        const char* toggle;
        bool toggleEnabled;
    };
    // A server line appears only for a non-empty string server, and it pushes the separator and
    // toggle down one place. The toggle takes its title from action. It is enabled only when
    // canConnect is boolean true and the look allows it: disconnecting stays disabled even with
    // canConnect true, and "yes" or 1 do not count.
    const Case cases[] = {
        {R"({"state":"connected","health":"online","server":"Frankfurt","action":"Disconnect","canConnect":true})",
         "HalvoVPN \u00b7 Protected", "Frankfurt", "Disconnect", true},
        {R"({"state":"connected","canConnect":true})", "HalvoVPN \u00b7 Checking connection", std::nullopt, "Connect",
         true},
        {R"({"state":"connected","health":"mismatch"})", "HalvoVPN \u00b7 VPN IP could not be verified", std::nullopt,
         "Connect", false},
        {R"({"state":"disconnecting","canConnect":true})", "HalvoVPN \u00b7 Disconnecting", std::nullopt, "Connect",
         false},
        {R"({"state":"Connected","health":"online"})", "HalvoVPN \u00b7 Disconnected", std::nullopt, "Connect", false},
        {R"({"state":"connecting","health":"online"})", "HalvoVPN \u00b7 Connecting", std::nullopt, "Connect", false},
        {R"({"server":"","canConnect":"yes"})", "HalvoVPN \u00b7 Disconnected", std::nullopt, "Connect", false},
        {R"({"state":7,"health":1,"server":3,"action":false,"canConnect":1,"other":"x"})",
         "HalvoVPN \u00b7 Disconnected", std::nullopt, "Connect", false},
    };
    for (const auto& c : cases) {
        const TrayView view = makeTrayView(nlohmann::json::parse(c.record), [](MenuItem&) {});
        std::size_t i = 0;
        EXPECT_EQ(view.menu->itemAt(i++)->title(), c.titleLine) << c.record;
        if (c.serverLine) {
            auto server = view.menu->itemAt(i++);
            EXPECT_EQ(server->title(), *c.serverLine) << c.record;
            EXPECT_FALSE(server->isEnabled()) << c.record;
        }
        EXPECT_TRUE(view.menu->itemAt(i++)->isSeparatorItem()) << c.record;
        auto toggle = view.menu->itemAt(i);
        EXPECT_EQ(toggle->title(), c.toggle) << c.record;
        EXPECT_EQ(toggle->isEnabled(), c.toggleEnabled) << c.record;
        EXPECT_EQ(toggle->representedObject(), nlohmann::json("toggle")) << c.record;
    }
}

// ---- the shell's menu-bar item and window installation -----------------------

TEST_F(DesktopShellTest, InstallConfiguresTheWindowAndMakesTheItemOnce) {
    struct Case {
        double width;
        Size expected;
    };
    std::vector<std::shared_ptr<Window>> windows;
    // A width up to 460 keeps the given 700-high content size, 460 included. Above the 460 maximum
    // the content falls back to 420 × 740. For example, 461 gives 420 × 740.
    for (const Case& c : {Case{500, {420, 740}}, Case{440, {440, 700}}, Case{461, {420, 740}}, Case{460, {460, 700}}}) {
        auto window = windows.emplace_back(makeWindow({c.width, 700}));
        shell_->install(window);
        EXPECT_EQ(window->contentSize(), c.expected) << c.width;
        EXPECT_EQ(window->contentMinSize(), (Size{390, 680}));
        EXPECT_EQ(window->contentMaxSize(), (Size{460, 900}));
        EXPECT_EQ(window->title(), "HalvoVPN");
        EXPECT_EQ(window->backgroundColor(), Color::rgb255(13, 23, 28));
        EXPECT_EQ(window->appearance(), Appearance::darkAqua);
        EXPECT_FALSE(window->isReleasedWhenClosed());
        EXPECT_EQ(window->delegate().get(), shell_.get());
        EXPECT_EQ(core_.window(), window);
    }
    // Only the first install made the item and showed its window.
    ASSERT_EQ(statusBar_.items().size(), 1u);
    EXPECT_EQ(statusBar_.items()[0], shell_->statusItem());
    EXPECT_EQ(statusBar_.items()[0]->length(), StatusBar::squareLength);
    EXPECT_EQ(shownObjects_.size(), 1u);
    EXPECT_TRUE(windows[0]->isVisible());
    for (std::size_t i = 1; i < windows.size(); ++i) EXPECT_FALSE(windows[i]->isOrderedIn()) << i;

    shell_->install(nullptr);  // nothing happens
    EXPECT_TRUE(core_.window());
}

TEST_F(DesktopShellTest, StartMinimizedHidesTheWindowWithStartsAllowed) {
    struct Case {
        std::optional<nlohmann::json> startMinimized;  // nullopt: no record stored
        bool hidden;
    };
    // Only a stored boolean true hides the window at install. The string "true", the number 1 and
    // no record at all leave it shown. Starts stay allowed in every case.
    const Case cases[] = {
        {true, true}, {false, false}, {nlohmann::json("true"), false}, {nlohmann::json(1), false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        const std::string label = c.startMinimized ? c.startMinimized->dump() : "none";
        if (c.startMinimized) {
            ASSERT_FALSE(defaults_->set(DesktopPreferences::kKey, {{"startMinimized", *c.startMinimized}}));
        } else {
            ASSERT_FALSE(defaults_->removeObject(DesktopPreferences::kKey));
        }
        makeShell();  // a fresh host, so this is a first install
        // Cleared so that only shows made by this install are counted.
        shownObjects_.clear();
        auto window = makeWindow();
        window->makeKeyAndOrderFront();
        shell_->install(window);
        EXPECT_EQ(window->isOrderedIn(), !c.hidden) << label;
        EXPECT_EQ(shownObjects_.size(), c.hidden ? 0u : 1u) << label;
        EXPECT_FALSE(core_.vpnStartsBlocked()) << label;
    }
}

TEST_F(DesktopShellTest, TheItemShowsTheDefaultsBeforeAnyUpdate) {
    installWindow();
    const auto& item = *shell_->statusItem();
    EXPECT_EQ(item.button().toolTip(), "HalvoVPN: Disconnected");
    EXPECT_EQ(item.button().accessibilityLabel(), "HalvoVPN, Disconnected");
    ASSERT_TRUE(item.button().image());
    EXPECT_TRUE(item.button().image()->isTemplate());
    EXPECT_EQ(item.button().image()->accessibilityDescription(), "Disconnected");
    EXPECT_EQ(item.menu()->itemAt(0)->title(), "HalvoVPN \u00b7 Disconnected");
}

TEST_F(DesktopShellTest, UpdateTrayReplacesTheWholeRecordAndRedraws) {
    installWindow();
    expectText(invoke("updateTray", R"({"state":"connected","health":"online","server":"Oslo"})"), "null");
    const auto& item = *shell_->statusItem();
    EXPECT_EQ(item.button().toolTip(), "HalvoVPN: Protected");
    EXPECT_EQ(item.button().accessibilityLabel(), "HalvoVPN, Protected");
    EXPECT_FALSE(item.button().image()->isTemplate());
    EXPECT_EQ(item.button().image()->accessibilityDescription(), "Protected");
    EXPECT_EQ(item.menu()->itemAt(1)->title(), "Oslo");

    expectText(invoke("updateTray", R"({"state":"failed"})"), "null");
    // The stored record equals exactly what was last sent, with no fields merged from the earlier
    // update. The menu's second item is therefore the separator again.
    EXPECT_EQ(shell_->tray(), nlohmann::json({{"state", "failed"}}));  // no server left over
    EXPECT_EQ(item.button().toolTip(), "HalvoVPN: Connection failed");
    EXPECT_TRUE(item.menu()->itemAt(1)->isSeparatorItem());

    // The images are made once and kept, one per look.
    EXPECT_EQ(templateLoads_, 1);
    const auto& images = shell_->trayImages();
    EXPECT_EQ(images.size(), 9u);
    EXPECT_EQ(item.button().image(), images.at(TrayPresentation::failed));
    // Looking up an image does not load the template a second time.
    EXPECT_EQ(templateLoads_, 1);
}

// Before install there is no status item, so updateTray only stores the record and does not load
// the template. The first install then draws from that record, and connected with no health shows
// Checking connection.
TEST_F(DesktopShellTest, UpdateTrayBeforeInstallOnlyKeepsTheRecord) {
    expectText(invoke("updateTray", R"({"state":"connected"})"), "null");
    EXPECT_EQ(shell_->tray()["state"], "connected");
    EXPECT_EQ(templateLoads_, 0);
    installWindow();
    EXPECT_EQ(shell_->statusItem()->button().toolTip(), "HalvoVPN: Checking connection");
}

class MenuChoiceTest : public DesktopShellTest {
protected:
    // Each test starts with the window installed but ordered out and the show count reset, so any
    // show seen later comes from a menu choice.
    MenuChoiceTest() {
        window_ = installWindow();
        window_->orderOut();
        shownObjects_.clear();
    }
    void listen() {
        core_.setActionHandler([this](const std::string& id) {
            events_.push_back(id);
            // Records the blocked flag at the moment the handler runs, which is what the script
            // would see.
            blockedAtEvent_.push_back(core_.vpnStartsBlocked());
        });
    }
    std::shared_ptr<Window> window_;
    std::vector<std::string> events_;
    std::vector<bool> blockedAtEvent_;
};

TEST_F(MenuChoiceTest, PagesShowTheWindowThenReachTheScript) {
    listen();
    for (const char* id : {"home", "servers", "settings"}) {
        window_->orderOut();
        ASSERT_TRUE(shell_->statusItem()->chooseMenuItem(id)) << id;
        EXPECT_TRUE(window_->isVisible()) << id;
    }
    EXPECT_EQ(events_, (std::vector<std::string>{"home", "servers", "settings"}));
    EXPECT_EQ(shownObjects_.size(), 3u);
}

// With starts allowed, toggle only reaches the script. With starts blocked it also shows the
// window, and the flag is already cleared when the handler runs, so the script sees false both
// times.
TEST_F(MenuChoiceTest, ToggleShowsTheWindowOnlyWhileStartsAreBlocked) {
    listen();
    expectText(invoke("updateTray", R"({"canConnect":true})"), "null");
    ASSERT_TRUE(shell_->statusItem()->chooseMenuItem("toggle"));
    EXPECT_FALSE(window_->isOrderedIn());
    core_.setVpnStartsBlocked(true);
    ASSERT_TRUE(shell_->statusItem()->chooseMenuItem("toggle"));
    EXPECT_TRUE(window_->isVisible());
    EXPECT_EQ(events_, (std::vector<std::string>{"toggle", "toggle"}));
    EXPECT_EQ(blockedAtEvent_, (std::vector<bool>{false, false}));  // the script sees starts allowed
}

TEST_F(MenuChoiceTest, WithoutAListenerNothingIsSentButTheWindowStillShows) {
    listen();
    core_.setActionHandler({});
    ASSERT_TRUE(shell_->statusItem()->chooseMenuItem("servers"));
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(events_.empty());
}

TEST_F(MenuChoiceTest, ItemsWithoutATextIdDoNothing) {
    listen();
    // menuAction sends nothing and shows nothing unless the represented object is a JSON string. A
    // number, null, an object holding an id and no object at all are each ignored.
    for (const auto& object : {std::optional<nlohmann::json>(5), std::optional<nlohmann::json>(nullptr),
                               std::optional<nlohmann::json>(nlohmann::json{{"id", "home"}}),
                               std::optional<nlohmann::json>()}) {
        auto item = MenuItem::make("x");
        item->setRepresentedObject(object);
        shell_->menuAction(*item);
    }
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(window_->isOrderedIn());
}

TEST_F(MenuChoiceTest, AHandlerThatClearsItselfIsSafe) {
    // The handler removes itself while it is running. The first call still completes, and the
    // second choice finds no handler, so only one event arrives.
    core_.setActionHandler([this](const std::string& id) {
        events_.push_back(id);
        core_.setActionHandler({});
    });
    ASSERT_TRUE(shell_->statusItem()->chooseMenuItem("home"));
    ASSERT_TRUE(shell_->statusItem()->chooseMenuItem("home"));
    EXPECT_EQ(events_, std::vector<std::string>{"home"});
}

}  // namespace
}  // namespace halvo::testing
