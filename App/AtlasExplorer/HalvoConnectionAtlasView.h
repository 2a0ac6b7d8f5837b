#pragma once

// HalvoConnectionAtlasView: the native view that shows the connection atlas
// page. It loads the page "ConnectionAtlas" (html) from the main bundle into
// a web view, hands the page the script's atlas state, turns zoom gestures
// inside the atlas's visible band (the opening) into page zoom calls, lets
// pointer input outside that band fall through to the views behind, and
// tells the script and the start-up cover when the atlas is ready or
// unavailable.
//
// Status rules, per load of the page: the page's "ready" message leads to one
// snapshot taken after the next screen update; a snapshot with an image
// reports "ready" and lifts the cover over the web view, anything else
// reports "unavailable", as do failed loads and an ended content process. An
// "unavailable" while the window is hidden or miniaturised, or while the
// desktop is closing the window or quitting, is not reported: the page is
// loaded again when the window is next shown. Every reported status is told
// to `onAtlasStatus` as {"status": ...} and announced one main-loop turn
// later as kAtlasDidSettleNotification with the view as object.
//
// The view's geometry is state; on a display its page is drawn inside the
// application window, where AtlasWindowPlacement.h puts it. Its superview is the window's
// content area, so its frame, hit-test points and event locations share the
// window's coordinates (origin bottom left, y upwards); inside the view
// y runs upwards too unless the view is flipped.
//
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "App/AtlasExplorer/AtlasViewWindow.h"
#include "App/AtlasExplorer/LocalEventMonitors.h"
#include "App/AtlasExplorer/ViewPoint.h"
#include "Platform/AppKit/Color.h"
#include "Platform/AppKit/Geometry.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/ScriptHost/ViewManager.h"
#include "Platform/WebKit/NavigationDelegate.h"
#include "Platform/WebKit/ScriptMessage.h"
#include "Platform/WebKit/WebView.h"

namespace halvo {

// Posted on the default centre each time the view publishes a status; the
// object is the view.
inline constexpr const char* kAtlasDidSettleNotification = "HalvoAtlasDidSettle";
// The message handler the page posts its status to.
inline constexpr const char* kAtlasStatusMessageHandler = "atlasStatus";
// The page, a main-bundle resource.
inline constexpr const char* kAtlasPageResourceName = "ConnectionAtlas";
inline constexpr const char* kAtlasPageResourceType = "html";

enum class AtlasStatus { ready, unavailable };
// "ready", "unavailable".
[[nodiscard]] const char* toString(AtlasStatus status);

class HalvoConnectionAtlasView;

// Stands between the web view, which keeps its message handlers, and the
// atlas view, so that the web view does not keep the atlas view alive. Late
// messages after the view went away are dropped.
class HalvoAtlasMessageSink final : public ScriptMessageHandler {
public:
    explicit HalvoAtlasMessageSink(std::weak_ptr<HalvoConnectionAtlasView> view) : view_(std::move(view)) {}
    void didReceiveScriptMessage(const ScriptMessage& message) override;

private:
    std::weak_ptr<HalvoConnectionAtlasView> view_;
};

class HalvoConnectionAtlasView final : public ScriptView,
                                       public WebViewNavigationDelegate,
                                       public ScriptMessageHandler,
                                       public std::enable_shared_from_this<HalvoConnectionAtlasView> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    // sRGB 7/255, 20/255, 21/255, opaque.
    static constexpr Color kBackground = Color::rgb255(7, 20, 21);
    static constexpr double kFirstFrameSnapshotWidth = 24;
    // Zoom per point of trackpad scrolling and per line of wheel scrolling.
    static constexpr double kPreciseScrollZoomFactor = 0.012;
    static constexpr double kLineScrollZoomFactor = 0.12;
    static constexpr std::uint64_t kZoomEventMask =
        eventMask(InputEventType::scrollWheel) | eventMask(InputEventType::magnify);

    // What the view uses of the application; tests replace any part. Unset
    // parts take the process's own.
    struct Environment {
        WebViewFactory makeWebView;                       // default: makeSystemWebView
        std::function<bool()> isClosing;                  // default: HalvoDesktopHost::shared().isClosing()
        const Bundle* bundle = nullptr;                   // default: Bundle::main()
        NotificationCenter* notificationCenter = nullptr; // default: the default centre
        MainLoop* loop = nullptr;                         // default: MainLoop::main()
        LocalEventMonitors* eventMonitors = nullptr;      // default: LocalEventMonitors::shared()
        // Views with the same pool share their web processes; none: the
        // view's page has processes of its own.
        std::shared_ptr<WebProcessPool> processPool;
    };

    // Receives {"status": "ready"} or {"status": "unavailable"}.
    using StatusCallback = std::function<void(const nlohmann::json& body)>;

    // What a point in the superview hits.
    enum class HitTarget {
        none,     // the point falls through to the views behind
        webView,  // the page takes it
        view,     // the atlas view itself (where the web view does not reach)
    };

    // Builds the view and starts loading the page.
    [[nodiscard]] static std::shared_ptr<HalvoConnectionAtlasView> make(Rect frame, Environment environment);
    // With the process's own environment.
    [[nodiscard]] static std::shared_ptr<HalvoConnectionAtlasView> make(Rect frame = {});

    HalvoConnectionAtlasView(Passkey, Rect frame, Environment environment);
    ~HalvoConnectionAtlasView() override;
    HalvoConnectionAtlasView(const HalvoConnectionAtlasView&) = delete;
    HalvoConnectionAtlasView& operator=(const HalvoConnectionAtlasView&) = delete;

    // ---- geometry -------------------------------------------------------------
    [[nodiscard]] Rect frame() const { return frame_; }
    // The web view and the cover follow the view's size.
    void setFrame(Rect frame);
    [[nodiscard]] Rect bounds() const { return {0, 0, frame_.width, frame_.height}; }
    [[nodiscard]] bool isFlipped() const { return flipped_; }
    void setFlipped(bool flipped) { flipped_ = flipped; }
    [[nodiscard]] bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    // Set by whoever lays the view out when a view above it is hidden.
    void setAncestorHidden(bool hidden) { ancestorHidden_ = hidden; }
    [[nodiscard]] bool isHiddenOrHasHiddenAncestor() const { return hidden_ || ancestorHidden_; }
    // The part of the bounds not clipped by the views above; all of the
    // bounds unless set.
    [[nodiscard]] Rect visibleRect() const;
    void setVisibleRect(std::optional<Rect> rect) { visibleRect_ = rect; }
    // A point in window coordinates, in the view's own.
    [[nodiscard]] ViewPoint convertFromWindow(ViewPoint point) const;

    // ---- window ---------------------------------------------------------------
    [[nodiscard]] const std::shared_ptr<AtlasViewWindow>& window() const { return window_; }
    // The view moved into `window` (nullptr: out of any window): the zoom
    // monitor and the reload-on-key observation follow it.
    void moveToWindow(std::shared_ptr<AtlasViewWindow> window);

    // ---- script properties -------------------------------------------------------
    [[nodiscard]] const std::optional<nlohmann::json>& atlasState() const { return atlasState_; }
    // Stores the state (a dictionary; none or null clears it) and pushes it
    // to the page. Hiding the atlas takes keyboard focus from the page.
    void setAtlasState(std::optional<nlohmann::json> state);
    [[nodiscard]] const StatusCallback& onAtlasStatus() const { return onAtlasStatus_; }
    // Tells a new callback at once when a status is already known.
    void setOnAtlasStatus(StatusCallback callback);

    // ---- operations -------------------------------------------------------------
    // Starts a new load: a new generation without status, cover up.
    void loadPage();
    // Publishes a status (see the header comment).
    void report(AtlasStatus status);
    // Asks once per load, while no status is known, for the first-frame snapshot.
    void presentFirstFrame();
    // Hands the page the atlas state, once the page can take it.
    void updatePage();
    // The state's "visible" read as a Boolean; visible when absent or not a number.
    [[nodiscard]] bool isAtlasVisible() const;
    // Whether a point of the view lies in the band the atlas takes input in.
    [[nodiscard]] bool containsOpeningAtLocalPoint(ViewPoint point) const;
    // The band that takes pointer input, in view coordinates measured from
    // the top edge ({0, top, width, height}, cut to the view); none while
    // there is no opening (no viewport, hidden atlas, first-frame cover).
    [[nodiscard]] std::optional<Rect> openingFromTop() const;
    // Asks the page to zoom by `amount` around a point of the view.
    void zoomBy(double amount, ViewPoint point);
    // Reload on show: `windowObject` is the object of a window-shown or
    // window-became-key notification.
    void windowDidShow(const void* windowObject);

    // A point in the superview's coordinates.
    [[nodiscard]] HitTarget hitTest(ViewPoint pointInSuperview) const;
    // The web view, or nothing while the atlas is hidden or the cover is up.
    [[nodiscard]] std::vector<const void*> accessibilityChildren() const;

    // ---- state ------------------------------------------------------------------
    [[nodiscard]] std::optional<AtlasStatus> atlasStatus() const { return atlasStatus_; }
    [[nodiscard]] bool isLoaded() const { return loaded_; }
    [[nodiscard]] bool isPresentingFirstFrame() const { return presentingFirstFrame_; }
    [[nodiscard]] bool reloadOnShow() const { return reloadOnShow_; }
    [[nodiscard]] std::uint64_t loadGeneration() const { return loadGeneration_; }
    // The opaque cover over the web view until the page's first frame is drawn.
    [[nodiscard]] bool hasFirstFrameCover() const { return firstFrameCover_.has_value(); }
    [[nodiscard]] std::optional<Rect> firstFrameCoverFrame() const;
    [[nodiscard]] Color layerBackgroundColor() const { return kBackground; }
    [[nodiscard]] const std::shared_ptr<WebView>& webView() const { return webView_; }

    // ---- web view delegate and page messages -----------------------------------------
    [[nodiscard]] NavigationPolicy decidePolicyForNavigationAction(WebView& webView,
                                                                  const NavigationAction& action) override;
    void didFinishNavigation(WebView& webView) override;
    void didFailProvisionalNavigation(WebView& webView, const PlatformError& error) override;
    void didFailNavigation(WebView& webView, const PlatformError& error) override;
    void webContentProcessDidTerminate(WebView& webView) override;
    void didReceiveScriptMessage(const ScriptMessage& message) override;

private:
    struct Cover {
        Rect frame;
        Color color;
    };

    void initialize();
    [[nodiscard]] bool isClosing() const;
    [[nodiscard]] std::optional<std::string> readPage() const;
    // The zoom monitor's work; true when the event was consumed.
    bool handleMonitoredEvent(const InputEvent& event);
    void detachFromWindow();

    Environment environment_;
    Rect frame_;
    bool flipped_ = false;
    bool hidden_ = false;
    bool ancestorHidden_ = false;
    std::optional<Rect> visibleRect_;

    std::shared_ptr<WebView> webView_;
    std::optional<Cover> firstFrameCover_;
    std::optional<AtlasStatus> atlasStatus_;
    bool loaded_ = false;
    bool presentingFirstFrame_ = false;
    bool reloadOnShow_ = false;
    std::uint64_t loadGeneration_ = 0;
    std::optional<nlohmann::json> atlasState_;
    StatusCallback onAtlasStatus_;

    std::shared_ptr<AtlasViewWindow> window_;
    ObserverToken globeInputMonitor_;
    ObserverToken becameKeyObservation_;
    ScopedObservation windowDidShowObservation_;
};

}  // namespace halvo
