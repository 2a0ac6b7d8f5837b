/*
 * Drives one atlas web view from load to settled status. make() builds the view and then runs
 * initialize(), which sets up a web view with a non-persistent data store and a weak message sink,
 * then reads the bundled HTML and loads it. Navigation callbacks and page messages feed report(),
 * and the page's "ready" message goes through a first-frame snapshot before "ready" is reported.
 * loadGeneration_ keeps answers from an earlier load from counting. atlasState_ decides visibility
 * and the input opening, so the zoom monitor installed by moveToWindow and hitTest answer from the
 * same test.
 */
#include "App/AtlasExplorer/HalvoConnectionAtlasView.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "App/Connection/HalvoDesktopHost.h"
#include "Platform/Foundation/Utf8.h"
#include "Platform/WebKit/PageScriptCall.h"
#include "Platform/WebKit/WebError.h"

namespace halvo {

namespace {

// decidePolicyForNavigationAction allows only this address and cancels every other navigation.
constexpr const char* kPageAddress = "about:blank";
// Optional chaining makes the call do nothing on a page without updateAtlas. The state goes in as
// a named argument of callAsyncJavaScript, not as text spliced into the script.
constexpr const char* kUpdateAtlasCall = "window.updateAtlas?.(state)";
constexpr const char* kZoomAtlasCall = "window.zoomAtlas?.(amount, x, y)";

// A number of the state read the way the platform reads an NSNumber: a
// Boolean counts as 0 or 1.
std::optional<double> numberValue(const nlohmann::json& value) {
    // A Boolean reads as 0 or 1, so {"visible": false} and {"visible": 0} both hide the atlas.
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

// Whether a point lies in a rectangle the way pointer input is tested: the
// edge at the top of the view counts as inside and the edge at the bottom
// does not, in either orientation.
bool mouseInRect(ViewPoint p, Rect r, bool flipped) {
    // Both axes are half-open. For example, with r = {0, 0, 100, 50} unflipped, y = 0 is outside
    // and y = 50 is inside; when flipped, it is the other way round.
    if (!(p.x >= r.x && p.x < r.x + r.width)) return false;
    if (flipped) return p.y >= r.y && p.y < r.y + r.height;
    return p.y > r.y && p.y <= r.y + r.height;
}

Rect intersection(Rect a, Rect b) {
    const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const double x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    // Disjoint rectangles, or rectangles that only touch, give an empty Rect at the origin.
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

const char* toString(AtlasStatus status) {
    switch (status) {
        case AtlasStatus::ready: return "ready";
        case AtlasStatus::unavailable: return "unavailable";
    }
    // Reached only for a value outside the enumerators.
    return "unavailable";
}

void HalvoAtlasMessageSink::didReceiveScriptMessage(const ScriptMessage& message) {
    // Once the view is gone the lock fails and the message is dropped.
    if (auto view = view_.lock()) view->didReceiveScriptMessage(message);
}

// ---- construction ------------------------------------------------------------------

std::shared_ptr<HalvoConnectionAtlasView> HalvoConnectionAtlasView::make(Rect frame, Environment environment) {
    // initialize runs after make_shared because it needs weak_from_this, which is still empty
    // inside the constructor.
    auto view = std::make_shared<HalvoConnectionAtlasView>(Passkey{}, frame, std::move(environment));
    view->initialize();
    return view;
}

std::shared_ptr<HalvoConnectionAtlasView> HalvoConnectionAtlasView::make(Rect frame) {
    return make(frame, Environment{});
}

HalvoConnectionAtlasView::HalvoConnectionAtlasView(Passkey, Rect frame, Environment environment)
    : environment_(std::move(environment)), frame_(frame) {
    // Each unset part of the environment except processPool is filled here, so later code calls
    // them without checking.
    if (!environment_.makeWebView) environment_.makeWebView = makeSystemWebView;
    if (!environment_.isClosing) environment_.isClosing = [] { return HalvoDesktopHost::shared().isClosing(); };
    if (!environment_.bundle) environment_.bundle = &Bundle::main();
    if (!environment_.notificationCenter) environment_.notificationCenter = &NotificationCenter::defaultCenter();
    if (!environment_.loop) environment_.loop = &MainLoop::main();
    if (!environment_.eventMonitors) environment_.eventMonitors = &LocalEventMonitors::shared();
}

void HalvoConnectionAtlasView::initialize() {
    // Nothing of the page is kept on disk.
    WebViewConfiguration configuration;
    configuration.websiteDataStore = WebsiteDataStore::nonPersistent;
    configuration.processPool = environment_.processPool;
    configuration.userContentController.addScriptMessageHandler(
        std::make_shared<HalvoAtlasMessageSink>(weak_from_this()), kAtlasStatusMessageHandler);

    // The web view starts at the view's bounds, and setFrame keeps it there.
    webView_ = environment_.makeWebView(bounds(), std::move(configuration));
    webView_->setUnderPageBackgroundColor(kBackground);
    webView_->setNavigationDelegate(weak_from_this());
    // Zoom is the page's business, through zoomBy.
    webView_->setAllowsMagnification(false);

    // The window-shown observer listens for any object. windowDidShow then filters by the identity
    // of the current window.
    std::weak_ptr<HalvoConnectionAtlasView> weakSelf = weak_from_this();
    auto& center = *environment_.notificationCenter;
    windowDidShowObservation_ = ScopedObservation(
        center, center.addObserver(kDesktopWindowDidShowNotification, nullptr, [weakSelf](const Notification& n) {
            if (auto self = weakSelf.lock()) self->windowDidShow(n.object);
        }));

    // Loading starts last, after the message handler, the delegate and the observer are in place.
    loadPage();
}

HalvoConnectionAtlasView::~HalvoConnectionAtlasView() {
    // The observation goes first, then the zoom monitor and the key observer are removed.
    windowDidShowObservation_.reset();
    detachFromWindow();
}

// ---- geometry ----------------------------------------------------------------------

void HalvoConnectionAtlasView::setFrame(Rect frame) {
    frame_ = frame;
    if (webView_) webView_->setFrame(bounds());
    if (firstFrameCover_) firstFrameCover_->frame = bounds();
}

Rect HalvoConnectionAtlasView::visibleRect() const {
    // For example, a visible rect {-10, 0, 50, 50} on 100x100 bounds gives {0, 0, 40, 50}.
    return visibleRect_ ? intersection(*visibleRect_, bounds()) : bounds();
}

ViewPoint HalvoConnectionAtlasView::convertFromWindow(ViewPoint point) const {
    // For example, with frame {100, 200, 300, 400} and window point (150, 250): x = 50 and up =
    // 50. Unflipped, y = 50; flipped, y = 400 - 50 = 350.
    const double x = point.x - frame_.x;
    const double up = point.y - frame_.y;
    return {x, flipped_ ? frame_.height - up : up};
}

std::optional<Rect> HalvoConnectionAtlasView::firstFrameCoverFrame() const {
    if (!firstFrameCover_) return std::nullopt;
    return firstFrameCover_->frame;
}

// ---- window ------------------------------------------------------------------------

void HalvoConnectionAtlasView::detachFromWindow() {
    // Both tokens are cleared, so detaching twice removes nothing twice.
    if (globeInputMonitor_) {
        environment_.eventMonitors->remove(globeInputMonitor_);
        globeInputMonitor_ = {};
    }
    if (window_ && becameKeyObservation_) window_->removeDidBecomeKeyObserver(becameKeyObservation_);
    becameKeyObservation_ = {};
}

void HalvoConnectionAtlasView::moveToWindow(std::shared_ptr<AtlasViewWindow> window) {
    // Detaching first means the view never holds a monitor or an observer for two windows at once.
    detachFromWindow();
    window_ = std::move(window);
    if (!window_) return;

    std::weak_ptr<HalvoConnectionAtlasView> weakSelf = weak_from_this();
    // The monitor sees only scroll and magnify events. Its result tells the monitors whether
    // handleMonitoredEvent consumed the event.
    globeInputMonitor_ = environment_.eventMonitors->add(kZoomEventMask, [weakSelf](const InputEvent& event) {
        auto self = weakSelf.lock();
        return self && self->handleMonitoredEvent(event);
    });
    // Becoming key counts as being shown again.
    const void* windowObject = window_->identity();
    becameKeyObservation_ = window_->addDidBecomeKeyObserver([weakSelf, windowObject] {
        if (auto self = weakSelf.lock()) self->windowDidShow(windowObject);
    });
}

// ---- properties --------------------------------------------------------------------

void HalvoConnectionAtlasView::setAtlasState(std::optional<nlohmann::json> state) {
    const bool wasVisible = isAtlasVisible();
    // A JSON null is stored as none, so later code sees only an absent or a non-null state.
    if (state && state->is_null()) state.reset();
    atlasState_ = std::move(state);
    // A hidden page must not keep keyboard focus.
    if (wasVisible && !isAtlasVisible() && window_ && webView_->containsResponder(window_->firstResponder()))
        window_->makeFirstResponder(nullptr);
    updatePage();
}

void HalvoConnectionAtlasView::setOnAtlasStatus(StatusCallback callback) {
    onAtlasStatus_ = std::move(callback);
    if (atlasStatus_ && onAtlasStatus_) {
        // The callback is copied so it can replace onAtlasStatus_ while it runs.
        const auto keepAlive = weak_from_this().lock();
        auto call = onAtlasStatus_;
        call(nlohmann::json{{"status", toString(*atlasStatus_)}});
    }
}

// ---- loading and status ---------------------------------------------------------------

std::optional<std::string> HalvoConnectionAtlasView::readPage() const {
    // Every failure step (no resource, file not opened, read error, invalid UTF-8) gives none,
    // which loadPage reports as unavailable.
    const auto path = environment_.bundle->urlForResource(kAtlasPageResourceName, kAtlasPageResourceType);
    if (!path) return std::nullopt;
    std::ifstream file(*path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return std::nullopt;
    auto html = std::move(text).str();
    if (!isValidUtf8(html)) return std::nullopt;
    return html;
}

void HalvoConnectionAtlasView::loadPage() {
    // The new generation makes any snapshot answer for an earlier load be ignored.
    ++loadGeneration_;
    loaded_ = false;
    presentingFirstFrame_ = false;
    atlasStatus_.reset();
    // The cover is raised at the current bounds only if it is not up already.
    if (!firstFrameCover_) firstFrameCover_ = Cover{bounds(), kBackground};

    auto html = readPage();
    if (!html) {
        report(AtlasStatus::unavailable);
        return;
    }
    webView_->loadHTMLString(std::move(*html), std::nullopt);
}

bool HalvoConnectionAtlasView::isClosing() const { return environment_.isClosing(); }

void HalvoConnectionAtlasView::report(AtlasStatus status) {
    // A repeat of the current status does nothing, not even a notification.
    if (atlasStatus_ == status) return;

    bool deferred = false;
    if (window_) {
        // Without a window, only an "unavailable" that would replace "ready" is deferred. For
        // example, with status ready and no window, a new unavailable sets reloadOnShow_ and the
        // status stays ready.
        deferred = !window_->isVisible() || window_->isMiniaturized();
    } else {
        deferred = atlasStatus_ == AtlasStatus::ready;
    }
    // A page that fails out of sight is loaded again when it can be seen.
    if (status == AtlasStatus::unavailable && (isClosing() || deferred)) {
        // atlasStatus_ keeps its old value here, and windowDidShow later starts the reload.
        reloadOnShow_ = true;
        return;
    }

    // The callback may replace itself or drop the last other reference to the view.
    const auto keepAlive = weak_from_this().lock();
    // Only "ready" lifts the cover; after "unavailable" it stays up.
    if (status == AtlasStatus::ready) firstFrameCover_.reset();
    atlasStatus_ = status;
    if (onAtlasStatus_) {
        auto call = onAtlasStatus_;
        call(nlohmann::json{{"status", toString(status)}});
    }
    NotificationCenter* center = environment_.notificationCenter;
    // Only the pointer value is captured, so the posted closure never touches the view, even if
    // the view is gone by then.
    const void* object = this;
    environment_.loop->post([center, object] { center->post(kAtlasDidSettleNotification, object); });
}

void HalvoConnectionAtlasView::presentFirstFrame() {
    // There is at most one snapshot per load, since only loadPage clears presentingFirstFrame_,
    // and none once a status is known.
    if (presentingFirstFrame_ || atlasStatus_) return;
    presentingFirstFrame_ = true;
    std::weak_ptr<HalvoConnectionAtlasView> weakSelf = weak_from_this();
    const auto generation = loadGeneration_;
    webView_->takeSnapshot(SnapshotConfiguration{kFirstFrameSnapshotWidth, true},
                           [weakSelf, generation](std::shared_ptr<Image> image, std::optional<PlatformError> error) {
                               auto self = weakSelf.lock();
                               if (!self) return;
                               // An answer for an earlier load, or after the status was settled.
                               if (generation != self->loadGeneration_ || self->atlasStatus_) return;
                               // A non-null image with no error reports ready; anything else
                               // reports unavailable, which report may defer.
                               self->report(image && !error ? AtlasStatus::ready : AtlasStatus::unavailable);
                           });
}

void HalvoConnectionAtlasView::updatePage() {
    // Nothing is sent before load or without state. didFinishNavigation calls this again, so the
    // latest state reaches the page once it has loaded.
    if (!loaded_ || !atlasState_) return;
    webView_->callAsyncJavaScript(PageScriptCall{kUpdateAtlasCall, {{"state", *atlasState_}}, ContentWorld::page});
}

void HalvoConnectionAtlasView::windowDidShow(const void* windowObject) {
    // Notifications for other windows are ignored, as is the case where no reload is pending.
    if (!window_ || windowObject != window_->identity() || !reloadOnShow_) return;
    if (isClosing()) return;  // the flag stays for the next showing
    reloadOnShow_ = false;
    loadPage();
}

// ---- the opening and zoom -------------------------------------------------------------

bool HalvoConnectionAtlasView::isAtlasVisible() const {
    // With no state, or state that is not an object, the atlas counts as visible. {"visible":
    // "no"} stays visible because it is not a number.
    if (!atlasState_ || !atlasState_->is_object()) return true;
    auto it = atlasState_->find("visible");
    if (it == atlasState_->end()) return true;
    const auto value = numberValue(*it);
    return !value || *value != 0;
}

bool HalvoConnectionAtlasView::containsOpeningAtLocalPoint(ViewPoint point) const {
    if (!atlasState_ || !atlasState_->is_object()) return false;
    auto viewport = atlasState_->find("viewport");
    if (viewport == atlasState_->end() || !viewport->is_object()) return false;
    if (!isAtlasVisible() || firstFrameCover_ || isHiddenOrHasHiddenAncestor()) return false;
    // The point must lie in the unclipped part of the view as well as in the band.
    if (!mouseInRect(point, visibleRect(), flipped_)) return false;

    const auto number = [&](const char* key) {
        auto it = viewport->find(key);
        // Missing or non-number keys count as 0, so a viewport without "height" has no opening.
        return it == viewport->end() ? 0.0 : numberValue(*it).value_or(0.0);
    };
    const double top = number("top");
    const double height = number("height");
    // y is measured from the top edge. For example, with height 400 unflipped, point y 300 gives
    // 100. With top 80 and height 50, 80 <= 100 < 130, so the point is inside.
    const double y = flipped_ ? point.y : bounds().height - point.y;
    return top <= y && y < top + height;
}

std::optional<Rect> HalvoConnectionAtlasView::openingFromTop() const {
    if (!atlasState_ || !atlasState_->is_object()) return std::nullopt;
    auto viewport = atlasState_->find("viewport");
    if (viewport == atlasState_->end() || !viewport->is_object()) return std::nullopt;
    if (!isAtlasVisible() || firstFrameCover_ || isHiddenOrHasHiddenAncestor()) return std::nullopt;
    const auto number = [&](const char* key) {
        auto it = viewport->find(key);
        return it == viewport->end() ? 0.0 : numberValue(*it).value_or(0.0);
    };
    // For example, with frame height 400, top -20 and height 500, the top becomes 0 and the bottom
    // clamp(480, 0, 400) = 400, giving {0, 0, width, 400}.
    const double top = std::clamp(number("top"), 0.0, frame_.height);
    const double bottom = std::clamp(number("top") + number("height"), top, frame_.height);
    return Rect{0, top, frame_.width, bottom - top};
}

void HalvoConnectionAtlasView::zoomBy(double amount, ViewPoint point) {
    // The point is turned into a distance from the top edge, the same measure the opening uses.
    const double y = flipped_ ? point.y : bounds().height - point.y;
    webView_->callAsyncJavaScript(
        PageScriptCall{kZoomAtlasCall, {{"amount", amount}, {"x", point.x}, {"y", y}}, ContentWorld::page});
}

bool HalvoConnectionAtlasView::handleMonitoredEvent(const InputEvent& event) {
    if (!window_ || event.window != window_->identity()) return false;
    const auto point = convertFromWindow(event.locationInWindow);
    // Events outside the opening are not consumed, so they reach the views behind.
    if (!containsOpeningAtLocalPoint(point)) return false;
    switch (event.type) {
        case InputEventType::magnify:
            zoomBy(event.magnification, point);
            return true;
        case InputEventType::scrollWheel:
            // Coasting after a flick would keep zooming long after the fingers left.
            if (event.momentumPhase == EventPhase::none) {
                // For example, a precise delta of 10 zooms by 0.12, and a line delta of 1 also
                // zooms by 0.12.
                const double factor =
                    event.hasPreciseScrollingDeltas ? kPreciseScrollZoomFactor : kLineScrollZoomFactor;
                zoomBy(event.scrollingDeltaY * factor, point);
            }
            return true;
    }
    // Any other event type passes on unconsumed.
    return false;
}

HalvoConnectionAtlasView::HitTarget HalvoConnectionAtlasView::hitTest(ViewPoint pointInSuperview) const {
    // The same opening test as the zoom monitor, so pointer input and zoom agree on the band.
    const auto point = convertFromWindow(pointInSuperview);
    if (!containsOpeningAtLocalPoint(point)) return HitTarget::none;
    // A point inside the opening but outside the web view's frame lands on the view itself.
    if (webView_ && mouseInRect(point, webView_->frame(), flipped_)) return HitTarget::webView;
    return HitTarget::view;
}

std::vector<const void*> HalvoConnectionAtlasView::accessibilityChildren() const {
    // While the atlas is hidden or the cover is up, assistive tools see no page.
    if (!isAtlasVisible() || firstFrameCover_) return {};
    return {webView_.get()};
}

// ---- web view delegate and page messages -------------------------------------------------

NavigationPolicy HalvoConnectionAtlasView::decidePolicyForNavigationAction(WebView&, const NavigationAction& action) {
    // The page is an HTML string without a base; it goes nowhere else.
    return action.url == kPageAddress ? NavigationPolicy::allow : NavigationPolicy::cancel;
}

void HalvoConnectionAtlasView::didFinishNavigation(WebView&) {
    // Marking the page loaded and pushing the state right away sends the page the state set before
    // it finished loading.
    loaded_ = true;
    updatePage();
}

void HalvoConnectionAtlasView::didFailProvisionalNavigation(WebView&, const PlatformError& error) {
    // Cancelled navigations are not treated as failures.
    if (!isCancellation(error)) report(AtlasStatus::unavailable);
}

void HalvoConnectionAtlasView::didFailNavigation(WebView&, const PlatformError& error) {
    if (!isCancellation(error)) report(AtlasStatus::unavailable);
}

// An ended content process reports unavailable, which report defers while the window is out of
// sight.
void HalvoConnectionAtlasView::webContentProcessDidTerminate(WebView&) { report(AtlasStatus::unavailable); }

void HalvoConnectionAtlasView::didReceiveScriptMessage(const ScriptMessage& message) {
    // Messages from subframes and bodies that are not strings are ignored.
    if (!message.isMainFrame || !message.body.is_string()) return;
    const auto& body = message.body.get_ref<const std::string&>();
    if (body == "ready") {
        // "ready" marks the page loaded even before didFinishNavigation, but only asks for the
        // snapshot; it does not push the state.
        loaded_ = true;
        presentFirstFrame();
    } else if (body == "unavailable") {
        report(AtlasStatus::unavailable);
    }
}

}  // namespace halvo
