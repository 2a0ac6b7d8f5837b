/*
 * Tests Application through a delegate that logs each callback and an observer that logs each
 * ApplicationChange by name. The fixture wires both in SetUp, so tests compare the two logs
 * against expected sequences. The cases cover termination replies, launch and activation, reopen,
 * closing the last window, window tracking and key status, the about panel, and the replaceable
 * shared instance.
 */
#include "Platform/AppKit/Application.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "Platform/Foundation/Bundle.h"

namespace halvo {
namespace {

// A delegate that records its calls and answers as told.
class RecordingDelegate : public ApplicationDelegate {
public:
    std::vector<std::string> calls;
    // The answer applicationShouldTerminate gives: now, unless a test changes it.
    TerminateReply reply = TerminateReply::now;
    // Runs inside applicationShouldTerminate before it answers, so tests can re-enter the
    // application.
    std::function<void(Application&)> duringShouldTerminate;
    bool terminateAfterLastWindow = false;
    // Empty until reopen reaches the delegate; then it holds the visibility the delegate was told.
    std::optional<bool> reopenSawVisible;

    void applicationDidFinishLaunching(Application&) override { calls.push_back("didFinishLaunching"); }
    void applicationDidBecomeActive(Application&) override { calls.push_back("didBecomeActive"); }
    void applicationDidResignActive(Application&) override { calls.push_back("didResignActive"); }
    bool applicationShouldTerminateAfterLastWindowClosed(Application&) override {
        calls.push_back("shouldTerminateAfterLastWindowClosed");
        return terminateAfterLastWindow;
    }
    bool applicationShouldHandleReopen(Application&, bool hasVisibleWindows) override {
        calls.push_back("shouldHandleReopen");
        reopenSawVisible = hasVisibleWindows;
        return true;
    }
    TerminateReply applicationShouldTerminate(Application& app) override {
        calls.push_back("shouldTerminate");
        if (duringShouldTerminate) duringShouldTerminate(app);
        return reply;
    }
    void applicationWillTerminate(Application&) override { calls.push_back("willTerminate"); }
};

class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.setDelegate(delegate);
        // Records each change by its toString name, in order.
        token = app.addObserver([this](Application&, ApplicationChange c) { changes.emplace_back(toString(c)); });
    }
    Application app;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::vector<std::string> changes;
    ObserverToken token;
};

TEST_F(ApplicationTest, TerminateRepliesNowCancelLater) {
    struct Case {
        TerminateReply reply;
        bool terminated;
        bool pending;
        const char* change;
    } cases[] = {
        {TerminateReply::now, true, false, "terminated"},
        {TerminateReply::cancel, false, false, "terminationCancelled"},
        {TerminateReply::later, false, true, "terminationDeferred"},
    };
    for (const auto& c : cases) {
        // Each case uses a fresh application, since one that has terminated ignores further
        // requests.
        Application fresh;
        auto d = std::make_shared<RecordingDelegate>();
        d->reply = c.reply;
        fresh.setDelegate(d);
        std::vector<std::string> seen;
        (void)fresh.addObserver([&](Application&, ApplicationChange change) { seen.emplace_back(toString(change)); });
        fresh.terminate();
        EXPECT_EQ(fresh.isTerminated(), c.terminated) << c.change;
        EXPECT_EQ(fresh.isTerminationPending(), c.pending) << c.change;
        // Each reply produces exactly one change notice.
        EXPECT_EQ(seen, std::vector<std::string>{c.change});
    }
}

TEST_F(ApplicationTest, WithoutDelegateTerminatesAtOnce) {
    delegate.reset();  // the application holds it weakly
    // There is no delegate to ask, so the request completes at once.
    app.terminate();
    EXPECT_TRUE(app.isTerminated());
}

TEST_F(ApplicationTest, LaterReplyDecidesAndASecondRequestMeanwhileIsIgnored) {
    delegate->reply = TerminateReply::later;
    app.terminate();
    app.terminate();  // ignored: the first one still waits
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"shouldTerminate"});

    // Cancelling the deferred request clears the pending state without terminating.
    app.replyToApplicationShouldTerminate(false);
    EXPECT_FALSE(app.isTerminationPending());
    EXPECT_FALSE(app.isTerminated());
    app.replyToApplicationShouldTerminate(true);  // nothing waits: ignored
    EXPECT_FALSE(app.isTerminated());

    app.terminate();  // a new request after the cancel is asked again
    app.replyToApplicationShouldTerminate(true);
    EXPECT_TRUE(app.isTerminated());
    app.terminate();  // after the end: ignored
    EXPECT_EQ(delegate->calls,
              (std::vector<std::string>{"shouldTerminate", "shouldTerminate", "willTerminate"}));
    EXPECT_EQ(changes, (std::vector<std::string>{"terminationDeferred", "terminationCancelled",
                                                 "terminationDeferred", "terminated"}));
}

TEST_F(ApplicationTest, AReplyGivenWhileTheDelegateDecidesIsKept) {
    for (bool answer : {false, true}) {
        delegate->reply = TerminateReply::later;
        delegate->duringShouldTerminate = [answer](Application& a) {
            a.replyToApplicationShouldTerminate(answer);
            a.terminate();  // re-entry while deciding: ignored
        };
        app.terminate();
        EXPECT_FALSE(app.isTerminationPending());
        // Answering during the delegate's own decision settles the request at once. Nothing stays
        // pending, and no terminationDeferred is reported, as the changes below show.
        EXPECT_EQ(app.isTerminated(), answer);
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"terminationCancelled", "terminated"}));
}

TEST_F(ApplicationTest, LaunchActivationAndReopen) {
    app.finishLaunching();
    // finishLaunching and activate are each called twice but reach the delegate only once, as the
    // calls list shows.
    app.finishLaunching();
    app.activate();
    app.activate();
    app.deactivate();
    auto window = Window::make({100, 100});
    app.addWindow(window);
    // The window is added but not ordered in, so reopen reports no visible windows. Reopen also
    // reactivates the application, which gives the second didBecomeActive.
    app.reopen();
    EXPECT_TRUE(app.isActive());
    EXPECT_EQ(delegate->reopenSawVisible, false);
    window->makeKeyAndOrderFront();
    // The application is already active now, so only shouldHandleReopen is logged.
    app.reopen();
    EXPECT_EQ(delegate->reopenSawVisible, true);
    EXPECT_EQ(delegate->calls,
              (std::vector<std::string>{"didFinishLaunching", "didBecomeActive", "didResignActive", "didBecomeActive",
                                        "shouldHandleReopen", "shouldHandleReopen"}));
}

TEST_F(ApplicationTest, ClosingTheLastWindowAsksTheDelegate) {
    auto window = Window::make({100, 100});
    // Kept after closing so it can be shown and closed a second time.
    window->setReleasedWhenClosed(false);
    app.addWindow(window);
    window->makeKeyAndOrderFront();
    // There is no window delegate, so performClose closes. A shown window closing makes the
    // application ask whether to terminate, and the answer false keeps it running.
    window->performClose();
    EXPECT_FALSE(app.isTerminated());
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"shouldTerminateAfterLastWindowClosed"});

    delegate->terminateAfterLastWindow = true;
    window->makeKeyAndOrderFront();
    // close skips the window delegate but still reaches the application. The application's
    // delegate now says yes and replies now by default, so the application terminates.
    window->close();
    EXPECT_TRUE(app.isTerminated());
}

TEST_F(ApplicationTest, WindowsAreHeldWeaklyAndKeyIsExclusive) {
    auto a = Window::make({100, 100});
    auto b = Window::make({100, 100});
    a->setIdentifier("main");
    app.addWindow(a);
    // Adding the same window twice keeps one entry, hence two windows.
    app.addWindow(a);
    app.addWindow(b);
    EXPECT_EQ(app.windows().size(), 2u);
    std::vector<std::string> seen;
    (void)app.addWindowObserver([&](Window& w, WindowChange c) { seen.push_back(w.identifier() + ":" + toString(c)); });
    a->makeKeyAndOrderFront();
    b->makeKeyAndOrderFront();
    EXPECT_FALSE(a->isKeyWindow());
    EXPECT_EQ(app.keyWindow(), b);
    EXPECT_EQ(app.windowWithIdentifier("main"), a);
    // b's makeKeyAndOrderFront logs :visible, then main:key for a losing key status, then :key.
    // This order follows from setKey telling the application about the new key window before
    // notifying its own change.
    EXPECT_EQ(seen, (std::vector<std::string>{"main:visible", "main:key", ":visible", "main:key", ":key"}));
    b.reset();
    // Dropping the only other reference to b removes it from the list, so the application holds
    // windows weakly.
    EXPECT_EQ(app.windows().size(), 1u);
    app.deactivate();
}

TEST_F(ApplicationTest, AboutPanelShowsTheBundleAndTheCredits) {
    // A per-process directory keeps parallel test runs apart.
    const auto dir = std::filesystem::temp_directory_path() / ("halvo-about-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "Info.json")
        << R"({"CFBundleName":"HalvoVPN","CFBundleShortVersionString":"1.4","CFBundleVersion":"77"})";
    // Bundle reads the name, short version and build number from this Info.json.
    Bundle::setMainForTesting(dir);

    AttributedString credits;
    credits.append({"Data: ", Font::systemFont(Font::smallSystemFontSize), std::nullopt})
        .append({"Set", std::nullopt, "https://example.org/set"});
    app.setApplicationIconImage(std::make_shared<Image>(Size{16, 16}));
    // Showing the panel also activates the application, which is why active appears among the
    // changes.
    app.orderFrontStandardAboutPanel({credits});
    ASSERT_TRUE(app.aboutPanel());
    EXPECT_EQ(app.aboutPanel()->applicationName, "HalvoVPN");
    EXPECT_EQ(app.aboutPanel()->version, "1.4");
    EXPECT_EQ(app.aboutPanel()->buildVersion, "77");
    EXPECT_TRUE(app.aboutPanel()->hasIcon);
    EXPECT_EQ(app.aboutPanel()->credits, credits);
    EXPECT_EQ(app.aboutPanel()->credits.string(), "Data: Set");
    EXPECT_TRUE(app.isActive());
    app.closeAboutPanel();
    EXPECT_FALSE(app.aboutPanel());
    // Opening and closing the panel each report aboutPanel, and the icon set earlier reports
    // iconImage first.
    EXPECT_EQ(changes, (std::vector<std::string>{"iconImage", "active", "aboutPanel", "aboutPanel"}));

    // Restores the real main bundle so later tests are unaffected.
    Bundle::setMainForTesting(std::nullopt);
    std::filesystem::remove_all(dir);
}

TEST(ApplicationShared, CanBeReplacedForTests) {
    Application& fallback = Application::shared();
    {
        Application mine;
        // The previous instance is returned so it can be put back before mine is destroyed.
        Application* previous = Application::setSharedForTesting(&mine);
        EXPECT_EQ(&Application::shared(), &mine);
        Application::setSharedForTesting(previous);
    }
    // After the swap is undone, shared() returns the same instance as before it.
    EXPECT_EQ(&Application::shared(), &fallback);
}

}  // namespace
}  // namespace halvo
