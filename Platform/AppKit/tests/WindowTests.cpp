/*
 * Tests for Window that check its properties, content-size limits, visibility and miniaturising,
 * close handling and observer removal. Each test builds a window with Window::make or directly,
 * drives it through its public calls, and checks both its state and the ordered change names that
 * a Recorder collects. ClosingDelegate answers the close question with a flag the test flips
 * between calls, so one window can be refused, closed and reopened.
 */
#include "Platform/AppKit/Window.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

// The lambda captures this, so a Recorder must outlive any change its window reports; the token
// from addObserver is dropped, so the observer stays for the window's life.
class Recorder {
public:
    explicit Recorder(Window& w) {
        (void)w.addObserver([this](Window&, WindowChange c) { changes.emplace_back(toString(c)); });
    }
    // Hands back the changes seen so far and leaves the list empty, so each check sees only what
    // happened since the last take.
    std::vector<std::string> take() { return std::exchange(changes, {}); }
    std::vector<std::string> changes;
};

// windowShouldClose counts each call in asked and answers with allow; windowWillClose counts in
// willClose only the closes that went ahead.
class ClosingDelegate : public WindowDelegate {
public:
    bool allow = false;
    int asked = 0;
    int willClose = 0;
    bool windowShouldClose(Window&) override {
        ++asked;
        return allow;
    }
    void windowWillClose(Window&) override { ++willClose; }
};

// Setting a value equal to the current one must report nothing; a different value reports one
// change name per call, and both the min and the max size report as contentLimits.
TEST(Window, PropertiesReportOnlyRealChanges) {
    auto window = Window::make({420, 740}, "HalvoVPN");
    Recorder rec(*window);
    window->setTitle("HalvoVPN");
    window->setContentSize({420, 740});
    EXPECT_TRUE(rec.take().empty());

    window->setContentMinSize({390, 680});
    window->setContentMaxSize({460, 900});
    window->setBackgroundColor(Color::rgb255(13, 23, 28));
    window->setAppearance(Appearance::darkAqua);
    window->setTitle("Other");
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"contentLimits", "contentLimits", "backgroundColor", "appearance",
                                                    "title"}));
    EXPECT_EQ(window->backgroundColor(), Color::sRGB(13 / 255.0, 23 / 255.0, 28 / 255.0));
    EXPECT_STREQ(appearanceName(window->appearance()), "NSAppearanceNameDarkAqua");
    EXPECT_EQ(window->contentLayoutRect(), (Rect{0, 0, 420, 740}));
}

// userResize clamps each axis to the limits on its own, while setting the limits and
// setContentSize leave the size as set.
TEST(Window, LimitsBindAPersonsResizeNotTheCode) {
    Window window({500, 740});
    window.setContentMinSize({390, 680});
    window.setContentMaxSize({460, 900});
    EXPECT_EQ(window.contentSize(), (Size{500, 740}));  // limits do not move the window
    struct Case {
        Size wanted, result;
    } cases[] = {
        {{100, 100}, {390, 680}},
        {{1000, 1000}, {460, 900}},
        {{400, 700}, {400, 700}},
        {{1000, 10}, {460, 680}},
    };
    for (const auto& c : cases) {
        window.userResize(c.wanted);
        EXPECT_EQ(window.contentSize(), c.result);
    }
    window.setContentSize({420, 740});
    EXPECT_EQ(window.contentSize(), (Size{420, 740}));
}

// Checks that a miniaturised window only comes back through deminiaturize, and the full change
// list for the whole sequence.
TEST(Window, ShowHideMiniaturise) {
    auto window = Window::make({420, 740});
    Recorder rec(*window);
    EXPECT_FALSE(window->isVisible());
    window->makeKeyAndOrderFront();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isKeyWindow());
    window->miniaturize();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->isMiniaturized());
    EXPECT_FALSE(window->isKeyWindow());
    window->makeKeyAndOrderFront();  // stays in the Dock until restored
    EXPECT_FALSE(window->isVisible());
    window->deminiaturize();
    window->makeKeyAndOrderFront();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isKeyWindow());
    window->orderOut();
    window->orderOut();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"visible", "key", "key", "miniaturized", "miniaturized", "key",
                                                    "key", "visible"}));
    window->miniaturize();  // a hidden window cannot go to the Dock
    EXPECT_FALSE(window->isMiniaturized());
}

// Released-when-closed is turned off so the window survives the close and can be shown again
// below.
TEST(Window, CloseButtonAsksTheDelegate) {
    auto window = Window::make({420, 740});
    window->setReleasedWhenClosed(false);
    auto delegate = std::make_shared<ClosingDelegate>();
    window->setDelegate(delegate);
    window->makeKeyAndOrderFront();

    // The delegate refuses because allow is false, so the window stays visible and windowWillClose
    // is not called.
    window->performClose();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(delegate->asked, 1);
    EXPECT_EQ(delegate->willClose, 0);

    delegate->allow = true;
    window->performClose();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->isReleased());
    EXPECT_EQ(delegate->willClose, 1);
    window->makeKeyAndOrderFront();  // kept, so it can come back
    EXPECT_TRUE(window->isVisible());

    delegate->allow = false;
    delegate.reset();  // held weakly: a gone delegate asks nothing
    // With the delegate gone, the close goes ahead even though allow was set to false.
    window->performClose();
    EXPECT_FALSE(window->isVisible());
}

// Windows from Window::make are released when closed by default; after that, showing them again
// has no effect.
TEST(Window, AReleasedWindowIsGoneForGood) {
    auto window = Window::make({420, 740});
    ASSERT_TRUE(window->isReleasedWhenClosed());
    window->makeKeyAndOrderFront();
    window->close();
    EXPECT_TRUE(window->isReleased());
    window->makeKeyAndOrderFront();
    EXPECT_FALSE(window->isVisible());
}

// The first observer removes itself and the second while the first change is being reported; the
// second must not run even in that same round, and the next change reaches neither.
TEST(Window, ObserverMayRemoveItselfAndOthers) {
    Window window({1, 1});
    std::vector<int> calls;
    ObserverToken first, second;
    first = window.addObserver([&](Window& w, WindowChange) {
        calls.push_back(1);
        w.removeObserver(first);
        w.removeObserver(second);
    });
    second = window.addObserver([&](Window&, WindowChange) { calls.push_back(2); });
    window.setTitle("a");
    window.setTitle("b");
    EXPECT_EQ(calls, std::vector<int>{1});
}

}  // namespace
}  // namespace halvo
