/*
 * Tests HalvoDesktopHost against a test Application installed as shared, with an observer on the
 * window-did-show notification. The cases cover the closing and quitting flags, and how showWindow
 * brings the window forward. They check that showWindow lifts the VPN-start block only when no
 * close or quit is under way. They also check the weak hold on the window, the single action
 * handler slot and replacing the shared instance.
 */
#include "App/Connection/HalvoDesktopHost.h"

#include <gtest/gtest.h>

#include "Platform/AppKit/Application.h"
#include "Platform/Foundation/NotificationCenter.h"

namespace halvo {
namespace {

class HalvoDesktopHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the previous shared application, so TearDown can put it back and later tests do
        // not see this one.
        previousApp = Application::setSharedForTesting(&app);
        token = NotificationCenter::defaultCenter().addObserver(
            kDesktopWindowDidShowNotification, nullptr, [this](const Notification& n) { shown.push_back(n.object); });
    }
    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(token);
        Application::setSharedForTesting(previousApp);
    }

    std::shared_ptr<Window> installWindow() {
        auto window = Window::make({420, 740}, "HalvoVPN");
        app.addWindow(window);
        host.setWindow(window);
        return window;
    }

    Application app;
    Application* previousApp = nullptr;
    HalvoDesktopHost host;
    ObserverToken token;
    // The object of each window-did-show notification, in order, compared by address.
    std::vector<const void*> shown;
};

TEST_F(HalvoDesktopHostTest, FreshHostIsNeitherClosingNorBlocking) {
    EXPECT_FALSE(host.isClosing());
    EXPECT_FALSE(host.vpnStartsBlocked());
    EXPECT_FALSE(host.actionHandler());
    host.setQuitting(true);
    EXPECT_TRUE(host.isClosing());
    host.setQuitting(false);
    host.setClosingWindow(true);
    EXPECT_TRUE(host.isClosing());
}

TEST_F(HalvoDesktopHostTest, ShowWindowWithoutAWindowActivatesAndLiftsTheBlock) {
    host.setVpnStartsBlocked(true);
    host.showWindow();
    EXPECT_TRUE(app.isActive());
    EXPECT_FALSE(host.vpnStartsBlocked());
    EXPECT_TRUE(shown.empty());
}

TEST_F(HalvoDesktopHostTest, ShowWindowRestoresTheWindowAndAnnouncesIt) {
    auto window = installWindow();
    window->miniaturize();
    host.setVpnStartsBlocked(true);
    host.showWindow();
    EXPECT_FALSE(window->isMiniaturized());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isKeyWindow());
    EXPECT_TRUE(app.isActive());
    EXPECT_FALSE(host.vpnStartsBlocked());
    EXPECT_EQ(shown, std::vector<const void*>{window.get()});
}

TEST_F(HalvoDesktopHostTest, ShowWindowDuringACloseOrQuitKeepsTheBlockAndAnnouncesNothing) {
    auto window = installWindow();
    // Pass 0 sets only closing and pass 1 only quitting; both must keep the block set and post no
    // notification.
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which ? "quitting" : "closing");
        host.setClosingWindow(which == 0);
        host.setQuitting(which == 1);
        host.setVpnStartsBlocked(true);
        window->orderOut();
        host.showWindow();
        EXPECT_TRUE(window->isVisible()) << "the window still comes forward";
        EXPECT_TRUE(host.vpnStartsBlocked());
        EXPECT_TRUE(shown.empty());
    }
}

TEST_F(HalvoDesktopHostTest, WindowIsHeldWeakly) {
    // The test expects the host to see the window gone once this returned pointer is reset, and
    // showWindow to run on without it.
    installWindow().reset();
    EXPECT_EQ(host.window(), nullptr);
    EXPECT_NO_FATAL_FAILURE(host.showWindow());
}

TEST_F(HalvoDesktopHostTest, OneActionHandlerSlot) {
    std::vector<std::string> first, second;
    host.setActionHandler([&](const std::string& id) { first.push_back(id); });
    host.setActionHandler([&](const std::string& id) { second.push_back(id); });
    host.actionHandler()("toggle");
    host.setActionHandler(nullptr);
    EXPECT_FALSE(host.actionHandler());
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second, std::vector<std::string>{"toggle"});
}

TEST(HalvoDesktopHostShared, IsOneInstanceUntilReplaced) {
    auto& a = HalvoDesktopHost::shared();
    EXPECT_EQ(&a, &HalvoDesktopHost::shared());
    HalvoDesktopHost replacement;
    // setSharedForTesting returns the previous instance, which is handed back afterwards to
    // restore it.
    auto* before = HalvoDesktopHost::setSharedForTesting(&replacement);
    EXPECT_EQ(&HalvoDesktopHost::shared(), &replacement);
    HalvoDesktopHost::setSharedForTesting(before);
    EXPECT_EQ(&HalvoDesktopHost::shared(), &a);
}

}  // namespace
}  // namespace halvo
