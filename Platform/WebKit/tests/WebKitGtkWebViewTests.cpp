// The real engine, off screen: loads, page messages, page calls, snapshots,
// the navigation policy and the end of the web process.
#include "Platform/WebKit/WebKitGtkWebView.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/Sockets/tests/NetworkNamespace.h"
#include "Platform/WebKit/WebError.h"
#include "Platform/WebKit/tests/DisplayTesting.h"
#include "Platform/WebKit/tests/FullLeakStacks.h"

namespace halvo {
namespace {

// Allows only about:blank, the address an HTML string loads at, and cancels everything else. asked
// keeps every URL offered, in order, and events records each callback with its error domain and
// code.
class RecordingNavigationDelegate : public WebViewNavigationDelegate {
public:
    NavigationPolicy decidePolicyForNavigationAction(WebView&, const NavigationAction& action) override {
        asked.push_back(action.url);
        return action.url == "about:blank" ? NavigationPolicy::allow : NavigationPolicy::cancel;
    }
    void didFinishNavigation(WebView&) override { events.push_back("finish"); }
    void didFailProvisionalNavigation(WebView&, const PlatformError& error) override {
        events.push_back("failProvisional:" + error.domain + ":" + std::to_string(error.code));
    }
    void didFailNavigation(WebView&, const PlatformError& error) override {
        events.push_back("fail:" + error.domain + ":" + std::to_string(error.code));
    }
    void webContentProcessDidTerminate(WebView&) override { events.push_back("terminated"); }
    std::vector<std::string> asked;
    std::vector<std::string> events;
};

// Collects every message that pages post under the name this handler is registered for.
class Messages : public ScriptMessageHandler {
public:
    void didReceiveScriptMessage(const ScriptMessage& message) override { received.push_back(message); }
    std::vector<ScriptMessage> received;
};

// Each test gets a 200 by 100 off-screen, non-persistent view whose pages can post to the name
// page. A real-time MainLoop that this fixture installs drives it, and the helpers run that loop
// until a condition holds or 30 seconds pass.
class WebKitGtkWebViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testing::webEngineUnavailable()) GTEST_SKIP() << *why;
        WebViewConfiguration configuration;
        configuration.websiteDataStore = WebsiteDataStore::nonPersistent;
        configuration.userContentController.addScriptMessageHandler(messages_, "page");
        // A failed ASSERT in SetUp stops the test, so the test bodies can use view_ without
        // checking it.
        view_ = WebKitGtkWebView::make({0, 0, 200, 100}, std::move(configuration), WebViewPresentation::offscreen, loop_);
        ASSERT_TRUE(view_);
        view_->setNavigationDelegate(delegate_);
    }

    bool waitFor(const std::function<bool()>& done) { return loop_.runUntil(done, std::chrono::seconds(30)); }
    bool waitForMessages(std::size_t count) { return waitFor([&] { return messages_->received.size() >= count; }); }
    // Searches the whole list, so other events before or after this one do not matter.
    bool waitForEvent(const std::string& event) {
        return waitFor([&] {
            return std::find(delegate_->events.begin(), delegate_->events.end(), event) != delegate_->events.end();
        });
    }

    MainLoop loop_{MainLoop::Mode::real};
    // Declared after loop_, so the loop exists before it is installed.
    ScopedMainLoop installed_{loop_};
    std::shared_ptr<RecordingNavigationDelegate> delegate_ = std::make_shared<RecordingNavigationDelegate>();
    std::shared_ptr<Messages> messages_ = std::make_shared<Messages>();
    std::shared_ptr<WebKitGtkWebView> view_;
};

// A page with no margin and a solid rgb(200,30,40) background, whose script posts ready on load
// and exposes echo, which posts back whatever value it gets. Tests use it both for messages and
// for snapshot pixels.
constexpr const char* kPage = R"html(<!doctype html><html><body style="margin:0;background:rgb(200,30,40)">
<script>
window.echo = function (value) { window.webkit.messageHandlers.page.postMessage(value); };
window.webkit.messageHandlers.page.postMessage("ready");
</script></body></html>)html";

TEST_F(WebKitGtkWebViewTest, LoadsAPageThatPostsMessagesAndTakesCalls) {
    // isEphemeral follows from the non-persistent data store set in SetUp.
    EXPECT_TRUE(view_->isEphemeral());
    view_->loadHTMLString(kPage, std::nullopt);
    EXPECT_TRUE(delegate_->events.empty());  // never inside the load call
    ASSERT_TRUE(waitForMessages(1));
    EXPECT_EQ(messages_->received[0].name, "page");
    EXPECT_EQ(messages_->received[0].body, "ready");
    EXPECT_TRUE(messages_->received[0].isMainFrame);
    ASSERT_TRUE(waitForEvent("finish"));
    // Only the initial about:blank load was put to the delegate's policy.
    EXPECT_EQ(delegate_->asked, std::vector<std::string>{"about:blank"});

    // Arguments reach the page as values, whatever text they hold.
    const nlohmann::json state = {{"text", "\"); window.evil = 1; (\""}, {"list", {1, 2.5, nullptr, true}},
                                  {"nested", {{"a", {{"b", "é"}}}}}};
    // A string built to break out of a quoted call comes back unchanged as data, with nested
    // objects and non-ASCII text intact.
    view_->callAsyncJavaScript(PageScriptCall{"window.echo(state)", {{"state", state}}, ContentWorld::page});
    ASSERT_TRUE(waitForMessages(2));
    EXPECT_EQ(messages_->received[1].body, state);

    // A call to a function the page lacks is ignored; an unusable argument name drops the call.
    view_->callAsyncJavaScript(PageScriptCall{"window.missing?.(x)", {{"x", 1}}, ContentWorld::page});
    view_->callAsyncJavaScript(PageScriptCall{"window.echo(1)", {{"not valid", 1}}, ContentWorld::page});
    view_->callAsyncJavaScript(PageScriptCall{"window.echo(n)", {{"n", 7}}, ContentWorld::page});
    // Only the third call posts. The first does nothing because window.missing is absent, and the
    // second is dropped for its argument name, so the third message body is 7.
    ASSERT_TRUE(waitForMessages(3));
    EXPECT_EQ(messages_->received[2].body, 7);
}

TEST_F(WebKitGtkWebViewTest, SnapshotsShowThePageAtTheAskedWidth) {
    view_->loadHTMLString(kPage, std::nullopt);
    ASSERT_TRUE(waitForMessages(1));
    std::shared_ptr<Image> image;
    bool answered = false;
    view_->takeSnapshot({24, true}, [&](std::shared_ptr<Image> got, std::optional<PlatformError> error) {
        answered = true;
        EXPECT_FALSE(error);
        image = std::move(got);
    });
    // The snapshot answers only after the loop runs.
    EXPECT_FALSE(answered);
    ASSERT_TRUE(waitFor([&] { return answered; }));
    ASSERT_TRUE(image);
    ASSERT_EQ(image->representations().size(), 1u);
    const Bitmap& bitmap = image->representations()[0].bitmap;
    EXPECT_EQ(bitmap.width(), 24);
    // Asked for 24 points wide, the 200 by 100 view keeps its 2:1 shape, which gives a height of
    // 12.
    EXPECT_EQ(bitmap.height(), 12);
    // The centre pixel should match the page background within 3 per channel and be fully opaque.
    const Rgba8 middle = bitmap.pixel(12, 6);
    EXPECT_NEAR(middle.r, 200, 3);
    EXPECT_NEAR(middle.g, 30, 3);
    EXPECT_NEAR(middle.b, 40, 3);
    EXPECT_EQ(middle.a, 255);
}

TEST_F(WebKitGtkWebViewTest, PlacedInAnApplicationWindowThePageFillsItsContainer) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    GtkWidget* container = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), container);
    gtk_widget_show_all(window);

    view_->placeIn(container);
    EXPECT_EQ(view_->container(), container);
    EXPECT_EQ(gtk_widget_get_parent(view_->widget()), container);
    view_->setFrame({0, 0, 50, 50});  // the container decides now
    view_->loadHTMLString(kPage, std::nullopt);
    ASSERT_TRUE(waitForMessages(1));
    std::shared_ptr<Image> image;
    // With width 0, the snapshot comes out at the container's full 300 by 200, not at the 50 by 50
    // frame set above.
    view_->takeSnapshot({0, true}, [&](std::shared_ptr<Image> got, std::optional<PlatformError>) { image = got; });
    ASSERT_TRUE(waitFor([&] { return image != nullptr; }));
    const Bitmap& bitmap = image->representations()[0].bitmap;
    EXPECT_EQ(bitmap.width(), 300);
    EXPECT_EQ(bitmap.height(), 200);
    EXPECT_NEAR(bitmap.pixel(150, 100).r, 200, 3);

    // A view that goes away takes its page out of the window, which stays.
    view_.reset();
    // After view_.reset the container has no children left, so the children list is null.
    GList* children = gtk_container_get_children(GTK_CONTAINER(container));
    EXPECT_EQ(children, nullptr);
    g_list_free(children);
    gtk_widget_destroy(window);
}

// The page navigates itself away after loading. The delegate cancels that navigation, and the
// later message shows the page is still at about:blank.
TEST_F(WebKitGtkWebViewTest, TheDelegateDecidesNavigations) {
    view_->loadHTMLString(R"html(<body><script>
        window.webkit.messageHandlers.page.postMessage("loaded");
        setTimeout(function () { location.href = "https://example.invalid/elsewhere"; }, 0);
        setTimeout(function () { window.webkit.messageHandlers.page.postMessage(location.href); }, 300);
        </script></body>)html",
                          std::nullopt);
    ASSERT_TRUE(waitForMessages(2));
    EXPECT_EQ(messages_->received[1].body, "about:blank");  // still on the page
    EXPECT_EQ(delegate_->asked, (std::vector<std::string>{"about:blank", "https://example.invalid/elsewhere"}));
    // A cancelled navigation is not reported as a failure, so no event may start with fail.
    for (const auto& event : delegate_->events) EXPECT_EQ(event.rfind("fail", 0), std::string::npos) << event;
}

TEST_F(WebKitGtkWebViewTest, ANewerLoadCancelsTheOlderOne) {
    view_->loadHTMLString("<p>one</p>", std::nullopt);
    view_->loadHTMLString(kPage, std::nullopt);
    ASSERT_TRUE(waitForMessages(1));
    ASSERT_TRUE(waitForEvent("finish"));
    // Besides finish, the only event allowed is a provisional failure with code -999 in the URL
    // error domain.
    for (const auto& event : delegate_->events)
        EXPECT_TRUE(event == "finish" || event == std::string("failProvisional:") + kUrlErrorDomain + ":-999") << event;
}

TEST_F(WebKitGtkWebViewTest, AnEndedWebProcessIsReported) {
    view_->loadHTMLString(kPage, std::nullopt);
    ASSERT_TRUE(waitForMessages(1));
    // Ending the web process must reach the delegate as a terminated event.
    view_->terminateWebProcessForTesting();
    ASSERT_TRUE(waitForEvent("terminated"));
    // The next load starts a new process.
    view_->loadHTMLString(kPage, std::nullopt);
    // A second ready message shows that the new process loaded the page.
    EXPECT_TRUE(waitForMessages(2));
}

TEST_F(WebKitGtkWebViewTest, NothingReachesAGoneDelegateOrComesFromAGoneView) {
    view_->loadHTMLString(kPage, std::nullopt);
    delegate_.reset();
    ASSERT_TRUE(waitForMessages(1));
    bool answered = false;
    view_->takeSnapshot({24, true}, [&](std::shared_ptr<Image>, std::optional<PlatformError>) { answered = true; });
    view_.reset();
    // The predicate never holds, so this just runs the loop for 300 ms to let any late callback
    // arrive. Passing means nothing crashed on the gone view or delegate.
    loop_.runUntil([] { return false; }, std::chrono::milliseconds(300));
    SUCCEED();
}

// The same page shown in an on-screen window presentation at 120 by 60; a width-0 snapshot comes
// out at the window's 120 points.
TEST(WebKitGtkWebViewWindowTest, AWindowOfTheDisplayShowsThePageToo) {
    if (auto why = testing::webEngineUnavailable()) GTEST_SKIP() << *why;
    MainLoop loop{MainLoop::Mode::real};
    ScopedMainLoop installed{loop};
    auto messages = std::make_shared<Messages>();
    WebViewConfiguration configuration;
    configuration.websiteDataStore = WebsiteDataStore::nonPersistent;
    configuration.userContentController.addScriptMessageHandler(messages, "page");
    auto view = WebKitGtkWebView::make({0, 0, 120, 60}, std::move(configuration), WebViewPresentation::window, loop);
    ASSERT_TRUE(view);
    view->loadHTMLString(kPage, std::nullopt);
    ASSERT_TRUE(loop.runUntil([&] { return !messages->received.empty(); }, std::chrono::seconds(30)));
    std::shared_ptr<Image> image;
    view->takeSnapshot({0, true}, [&](std::shared_ptr<Image> got, std::optional<PlatformError>) { image = got; });
    ASSERT_TRUE(loop.runUntil([&] { return image != nullptr; }, std::chrono::seconds(30)));
    EXPECT_EQ(image->representations().front().bitmap.width(), 120);
}

// Our own children by their command name (WebKit's helper processes).
int childrenNamed(const std::string& comm) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        // The command name sits in parentheses and may itself hold a closing one, so the last )
        // marks its end. Lines too short to hold the parent pid after it are skipped.
        if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
        std::istringstream rest(line.substr(close + 4));  // after ") S "
        long parent = 0;
        rest >> parent;
        // Only direct children of this process with exactly this command name are counted; entries
        // that give no stat line are skipped.
        if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == comm) ++n;
    }
    return n;
}

TEST_F(WebKitGtkWebViewTest, ViewsOfOnePoolShareTheirProcesses) {
    view_.reset();
    // Lets the fixture view's teardown run for 500 ms before the baseline counts are taken.
    loop_.runUntil([] { return false; }, std::chrono::milliseconds(500));
    // The names are cut to 15 characters because that is how the kernel stores a command name.
    const int webBefore = childrenNamed("WebKitWebProces");
    const int networkBefore = childrenNamed("WebKitNetworkPr");
    auto pool = std::make_shared<WebProcessPool>();
    std::vector<std::shared_ptr<WebKitGtkWebView>> views;
    std::vector<std::shared_ptr<Messages>> handlers;
    for (int i = 0; i < 4; ++i) {
        WebViewConfiguration configuration;
        configuration.websiteDataStore = WebsiteDataStore::nonPersistent;
        configuration.processPool = pool;
        handlers.push_back(std::make_shared<Messages>());
        configuration.userContentController.addScriptMessageHandler(handlers.back(), "page");
        views.push_back(WebKitGtkWebView::make({0, 0, 200, 100}, std::move(configuration),
                                               WebViewPresentation::offscreen, loop_));
        ASSERT_TRUE(views.back());
        // Each page posts its own index, so a message that landed at the wrong view's handler
        // would show up.
        views.back()->loadHTMLString("<script>window.webkit.messageHandlers.page.postMessage('view " + std::to_string(i) +
                                         "')</script>",
                                     std::nullopt);
    }
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(handlers.begin(), handlers.end(), [](const auto& h) { return !h->received.empty(); });
    }));
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(handlers[i]->received.size(), 1u) << "each page posts to its own view's handlers";
        EXPECT_EQ(handlers[i]->received[0].body, "view " + std::to_string(i));
        EXPECT_TRUE(views[i]->isEphemeral());
    }
    // Four views sharing one pool may add at most one web process and one network process over the
    // baseline.
    EXPECT_LE(childrenNamed("WebKitWebProces") - webBefore, 1);
    EXPECT_LE(childrenNamed("WebKitNetworkPr") - networkBefore, 1);
}

// In a namespace of its own with a loopback listener: a page loaded as a
// string (as the atlas is) that hints preconnects, clicks links and submits a
// form gets no connection through.
TEST_F(WebKitGtkWebViewTest, APageOpensNoConnection) {
    if (auto why = testing::networkNamespacesUnavailable()) GTEST_SKIP() << *why;
    view_.reset();
    auto ns = testing::NetworkNamespace::create("webview");
    ASSERT_TRUE(ns);
    testing::NetworkNamespace::Inside inside(*ns);
    ASSERT_TRUE(inside.entered());
    // Non-blocking, so the accept loop below ends as soon as no connection is waiting.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Binding to port 0 lets the system pick a free port; getsockname then reads it back for the
    // page's URLs.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    WebViewConfiguration configuration;
    configuration.websiteDataStore = WebsiteDataStore::nonPersistent;
    configuration.processPool = std::make_shared<WebProcessPool>();
    configuration.userContentController.addScriptMessageHandler(messages_, "page");
    view_ = WebKitGtkWebView::make({0, 0, 200, 100}, std::move(configuration), WebViewPresentation::offscreen, loop_);
    ASSERT_TRUE(view_);
    view_->setNavigationDelegate(delegate_);
    // Each element tries a different way out, all to the listener: a preconnect hint, an image, a
    // fetch, a plain link, a link to a new window and a form post.
    view_->loadHTMLString("<link rel=preconnect href='" + url + "/p'><img src='" + url + "/i.png'>"
                          "<a id=a href='" + url + "/a'>a</a><a id=b target=_blank href='" + url + "/b'>b</a>"
                          "<form id=f method=post action='" + url + "/f'></form><script>"
                          "fetch('" + url + "/x').catch(() => {});"
                          "setTimeout(() => { a.click(); b.click(); f.submit(); "
                          "window.webkit.messageHandlers.page.postMessage('done'); }, 200);</script>",
                          std::nullopt);
    ASSERT_TRUE(waitForMessages(1));
    // Waits two more seconds after done, so any late connection attempt can reach the listener.
    loop_.runUntil([] { return false; }, std::chrono::seconds(2));
    int accepted = 0;
    // Accepts and closes every queued connection until accept fails, counting them; any count
    // above zero fails the test.
    for (int c; (c = ::accept(listener.get(), nullptr, nullptr)) >= 0; ++accepted) ::close(c);
    EXPECT_EQ(accepted, 0);
    view_.reset();
}

}  // namespace
}  // namespace halvo
