#pragma once

// WebKitGtkWebView: the system's web view, WebKitGTK (GTK 3) run on the
// application's main thread through its MainLoop (GLibMainContextDriver).
//
// - Website data: a non-persistent configuration gets an ephemeral web
//   context (nothing reaches the disk); a persistent one the default context.
//   Views of one WebProcessPool share the first one's context and join a
//   live view of the pool in its web process (one crash then ends them
//   all, and each hears of it). No page reaches the network
//   (keepOffNetwork).
// - Message handlers: each handler name of the configuration is registered
//   with the page's content manager, so a page posts with
//   window.webkit.messageHandlers.<name>.postMessage(body).
// - Page calls run as asynchronous functions (the call's body, with its
//   arguments as parameters) in the main frame; the arguments travel as one
//   JSON text that the function parses, never as script text.
// - Snapshots draw the visible part of the page as the web process renders
//   it at that moment, scaled to the asked width.
// - The view lives in a window of its own: off screen (GtkOffscreenWindow),
//   or on screen as a top-level window that hides instead of closing, until
//   placeIn() moves it into a container of an application window, where it
//   fills what the container gives it.
//
// Every delegate call, page message and snapshot answer comes in a later
// main-loop step, never inside a call into the view. Main thread only; the
// loop must be a real one and outlive the view.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Runtime/MainLoop.h"
#include "Platform/WebKit/GLibMainContextDriver.h"
#include "Platform/WebKit/WebView.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _GCancellable GCancellable;

namespace halvo {

// Whether GTK can run here: a display is named ($DISPLAY or
// $WAYLAND_DISPLAY) and GTK could open it. GTK is set up on the first call,
// which must come from the main thread.
[[nodiscard]] bool webEngineAvailable();

class WebKitGtkWebView final : public WebView, public std::enable_shared_from_this<WebKitGtkWebView> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    // None when no engine can run (no display).
    [[nodiscard]] static std::shared_ptr<WebKitGtkWebView> make(Rect frame, WebViewConfiguration configuration,
                                                                WebViewPresentation presentation,
                                                                MainLoop& loop = MainLoop::main());

    WebKitGtkWebView(Passkey, Rect frame, WebViewConfiguration configuration, MainLoop& loop,
                     std::shared_ptr<GLibMainContextDriver> driver);
    ~WebKitGtkWebView() override;
    WebKitGtkWebView(const WebKitGtkWebView&) = delete;
    WebKitGtkWebView& operator=(const WebKitGtkWebView&) = delete;

    [[nodiscard]] Rect frame() const override { return frame_; }
    void setFrame(Rect frame) override;
    void setUnderPageBackgroundColor(Color color) override;
    void setAllowsMagnification(bool allows) override { allowsMagnification_ = allows; }
    void setNavigationDelegate(std::weak_ptr<WebViewNavigationDelegate> delegate) override {
        delegate_ = std::move(delegate);
    }
    void loadHTMLString(std::string html, std::optional<std::string> baseURL) override;
    void callAsyncJavaScript(PageScriptCall call) override;
    void takeSnapshot(SnapshotConfiguration configuration, SnapshotCompletion completion) override;
    [[nodiscard]] bool containsResponder(const void* responder) const override {
        return responder != nullptr && responder == static_cast<const WebView*>(this);
    }

    // Moves the page into `container` (a GtkOverlay or another GtkContainer
    // of an application window); its own window is given up. From then on
    // the container decides the view's size: frames are kept but not applied.
    // Moving it into another container later is allowed.
    void placeIn(GtkWidget* container);
    [[nodiscard]] GtkWidget* container() const { return container_; }
    [[nodiscard]] GtkWidget* widget() const;

    [[nodiscard]] bool isEphemeral() const;
    [[nodiscard]] bool allowsMagnification() const { return allowsMagnification_; }

    // Ends the page's web process as a crash would (the delegate hears of it).
    void terminateWebProcessForTesting();
    // Evaluates `script` in the page and answers its value as JSON text
    // (none on failure); for tests that look inside the page.
    void evaluateForTesting(const std::string& script, std::function<void(std::optional<std::string>)> answer);

private:
    friend struct WebKitGtkSignals;

    // What the views of one WebProcessPool share: the context, and the live
    // views a new one joins in their web process.
    struct PoolState {
        explicit PoolState(WebKitWebContext* c) : context(c) {}
        ~PoolState();
        PoolState(const PoolState&) = delete;
        PoolState& operator=(const PoolState&) = delete;
        [[nodiscard]] WebKitWebView* anyView() const { return views.empty() ? nullptr : views.front(); }
        WebKitWebContext* context;
        std::vector<WebKitWebView*> views;
    };
    [[nodiscard]] static WebKitWebContext* makeContext(WebsiteDataStore store);

    void build(WebViewPresentation presentation);
    // Runs `work` with the delegate in a later loop step, if both still exist.
    void toDelegate(std::function<void(WebViewNavigationDelegate&, WebView&)> work);

    Rect frame_;
    WebViewConfiguration configuration_;
    MainLoop& loop_;
    std::shared_ptr<GLibMainContextDriver> driver_;
    std::weak_ptr<WebViewNavigationDelegate> delegate_;
    bool allowsMagnification_ = false;

    GtkWidget* window_ = nullptr;
    GtkWidget* container_ = nullptr;  // weak: cleared when GTK destroys it
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* contentManager_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    std::shared_ptr<PoolState> pool_;

    // The load under way: whether it committed (later failures are failures
    // of the navigation, not of the provisional load) and whether it failed
    // (WebKit reports "finished" after a failure too).
    bool committed_ = false;
    bool failed_ = false;
};

}  // namespace halvo
