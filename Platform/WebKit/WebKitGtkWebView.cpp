/*
 * Drives a WebKitGTK web view on the GLib main loop and turns its signals into navigation delegate
 * calls, script messages and snapshots. make checks for a real loop, a display and a driver. build
 * then creates or shares the context, registers script handlers, connects the view's signals with
 * the object as data, and keeps the view in a window until placeIn moves it into a container.
 * Signal handlers never call the delegate directly: toDelegate and scriptMessage post the work to
 * the loop and check through weak pointers that the view still lives. The destructor undoes build
 * and disconnects the signals before the object is released.
 */
#include "Platform/WebKit/WebKitGtkWebView.h"

#include "Platform/Foundation/OutsideJson.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <list>

#include "Platform/AppKit/GtkWindowSurface.h"
#include "Platform/WebKit/WebError.h"
#include "Platform/WebKit/WebKitGtkSupport.h"

namespace halvo {

namespace {

// This named world is used for calls whose world is not ContentWorld::page.
constexpr const char* kClientWorldName = "halvo-client";
// The parameter that carries a call's arguments as JSON text.
constexpr const char* kArgumentsParameter = "halvoArgumentsJson";
// Page messages arrive as JSON; deeper or larger ones are taken as null.
constexpr int kMaxMessageDepth = 32;
// 1 << 20 is 1,048,576 bytes of JSON text.
constexpr std::size_t kMaxMessageBytes = 1 << 20;

// Null and undefined become null. Strings, Booleans and finite numbers map directly, while
// infinity and NaN become null. Anything else goes through its JSON text and stays null unless
// parseOutsideJson returns a value.
nlohmann::json messageBody(JSCValue* value) {
    if (!value || jsc_value_is_null(value) || jsc_value_is_undefined(value)) return nullptr;
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        std::string out = text ? text : "";
        g_free(text);
        return out;
    }
    if (jsc_value_is_boolean(value)) return static_cast<bool>(jsc_value_to_boolean(value));
    if (jsc_value_is_number(value)) {
        const double number = jsc_value_to_double(value);
        return std::isfinite(number) ? nlohmann::json(number) : nlohmann::json(nullptr);
    }
    gchar* json = jsc_value_to_json(value, 0);
    if (!json) return nullptr;
    const std::string_view text(json);
    nlohmann::json out = nullptr;
    // The size is checked before parsing, so a 2 MiB array is dropped without being parsed at all.
    if (text.size() <= kMaxMessageBytes) {
        if (auto parsed = parseOutsideJson(text, kMaxMessageDepth)) out = std::move(*parsed);
    }
    g_free(json);
    return out;
}

// Maps a WebKit error to a PlatformError. No error becomes kWebViewEngineUnavailable, and the two
// kinds of cancellation become the URL cancellation that isCancellation recognises. Any other
// error keeps its GLib domain name and code.
PlatformError platformError(const GError* error) {
    if (!error) return {kWebViewErrorDomain, kWebViewEngineUnavailable, "The page could not be shown."};
    // A load that a newer one or the navigation policy replaced is a
    // cancellation, as the URL-loading system reports it.
    if ((error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
        (error->domain == WEBKIT_POLICY_ERROR && error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return {kUrlErrorDomain, kUrlErrorCancelled, error->message ? error->message : "cancelled"};
    return {g_quark_to_string(error->domain), error->code, error->message ? error->message : ""};
}

// The image's pixels as straight RGBA, scaled to `width` pixels (0: as is).
std::shared_ptr<Image> imageFromSurface(cairo_surface_t* surface, double width) {
    const int sourceWidth = cairo_image_surface_get_width(surface);
    const int sourceHeight = cairo_image_surface_get_height(surface);
    if (sourceWidth <= 0 || sourceHeight <= 0) return nullptr;
    // For example, a 1600x1000 surface asked for width 800 gives 800x500, and width 0 keeps
    // 1600x1000. A tiny result is clamped to at least 1x1.
    const int targetWidth = width > 0 ? std::max(1, static_cast<int>(std::lround(width))) : sourceWidth;
    const int targetHeight =
        std::max(1, static_cast<int>(std::lround(static_cast<double>(sourceHeight) * targetWidth / sourceWidth)));
    cairo_surface_t* scaled = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, targetWidth, targetHeight);
    cairo_t* cr = cairo_create(scaled);
    // Separate x and y factors map the whole source exactly onto the target, even after the height
    // was rounded.
    cairo_scale(cr, static_cast<double>(targetWidth) / sourceWidth, static_cast<double>(targetHeight) / sourceHeight);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(scaled);

    Bitmap bitmap(targetWidth, targetHeight);
    const unsigned char* data = cairo_image_surface_get_data(scaled);
    const int stride = cairo_image_surface_get_stride(scaled);
    for (int y = 0; y < targetHeight; ++y) {
        // Rows may be padded, so each row starts at y times the stride, not y times the width.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < targetWidth; ++x) {
            // Premultiplied ARGB in a native-endian word.
            const std::uint32_t p = row[x];
            const unsigned a = p >> 24;
            auto unpremultiply = [a](unsigned c) {
                // Rounded division turns premultiplied values back into straight colour: a = 128
                // and c = 64 give (16320 + 64) / 128 = 128. Fully transparent pixels become black
                // with alpha 0.
                return static_cast<std::uint8_t>(a == 0 ? 0 : std::min(255u, (c * 255 + a / 2) / a));
            };
            bitmap.setPixel(x, y,
                            {unpremultiply((p >> 16) & 0xFF), unpremultiply((p >> 8) & 0xFF), unpremultiply(p & 0xFF),
                             static_cast<std::uint8_t>(a)});
        }
    }
    cairo_surface_destroy(scaled);
    return Image::withBitmap(std::move(bitmap), Size{static_cast<double>(targetWidth), static_cast<double>(targetHeight)});
}

// Script messages name the handler they were posted to.
struct HandlerBinding {
    // Weak, so a message that arrives after the view is gone is dropped.
    std::weak_ptr<WebKitGtkWebView> view;
    std::string name;
    std::function<void(const ScriptMessage&)> deliver;
};

}  // namespace

// Gives the same answer as gtkDisplayAvailable: WebKitGTK counts as usable exactly when GTK has a
// display.
bool webEngineAvailable() { return gtkDisplayAvailable(); }

// A context for pages of ours: ephemeral or the default one, never on the
// network.
WebKitWebContext* WebKitGtkWebView::makeContext(WebsiteDataStore store) {
    // Either way the caller gets one reference of its own: the ephemeral context is new, and the
    // default one is referenced.
    WebKitWebContext* context = store == WebsiteDataStore::nonPersistent
                                    ? webkit_web_context_new_ephemeral()
                                    : WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
    // This also applies to the default context, so every other user of that shared context is kept
    // off the network too.
    keepOffNetwork(context);
    return context;
}

// The pool state holds one reference to its context and drops it when the state itself ends.
WebKitGtkWebView::PoolState::~PoolState() { g_object_unref(context); }

// The GObject signal handlers; `data` is the view, whose signals are
// disconnected before it goes away.
struct WebKitGtkSignals {
    // Responses keep WebKit's default and new-window requests are refused. A navigation is held
    // open while the delegate is asked in a later loop step.
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
        auto* self = static_cast<WebKitGtkWebView*>(data);
        // FALSE lets WebKit apply its default handling to response decisions.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);  // the view opens no other windows
            return TRUE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        NavigationAction asked;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        asked.url = uri ? uri : "";
        asked.targetsMainFrame = true;
        // The delegate answers in a later step; WebKit waits for the decision.
        g_object_ref(decision);
        std::weak_ptr<WebKitGtkWebView> weakView = self->weak_from_this();
        self->loop_.post([weakView, decision, asked] {
            NavigationPolicy policy = NavigationPolicy::allow;
            if (auto view = weakView.lock()) {
                if (auto delegate = view->delegate_.lock())
                    policy = delegate->decidePolicyForNavigationAction(*view, asked);
                if (policy == NavigationPolicy::allow)
                    webkit_policy_decision_use(decision);
                else
                    webkit_policy_decision_ignore(decision);
                view->driver_->kick();
            } else {
                // A view that is gone before the step still needs an answer, so the navigation is
                // refused.
                webkit_policy_decision_ignore(decision);
            }
            g_object_unref(decision);
        });
        return TRUE;
    }

    // committed_ records whether the current load's document began to arrive, and failed_ records
    // whether load-failed already reported this load.
    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebKitGtkWebView*>(data);
        switch (event) {
            case WEBKIT_LOAD_STARTED:
                // Both flags are reset at each start, so flags from an earlier load do not carry
                // into this one.
                self->committed_ = false;
                self->failed_ = false;
                break;
            case WEBKIT_LOAD_COMMITTED:
                self->committed_ = true;
                break;
            case WEBKIT_LOAD_FINISHED:
                // A load that already reported a failure is not also reported as finished.
                if (!self->failed_)
                    self->toDelegate([](WebViewNavigationDelegate& d, WebView& v) { d.didFinishNavigation(v); });
                break;
            default:
                break;
        }
    }

    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
        auto* self = static_cast<WebKitGtkWebView*>(data);
        self->failed_ = true;
        const PlatformError failure = platformError(error);
        // committed_ picks the callback: a failure before LOAD_COMMITTED goes to
        // didFailProvisionalNavigation, and a failure after it goes to didFailNavigation.
        if (self->committed_)
            self->toDelegate([failure](WebViewNavigationDelegate& d, WebView& v) { d.didFailNavigation(v, failure); });
        else
            self->toDelegate(
                [failure](WebViewNavigationDelegate& d, WebView& v) { d.didFailProvisionalNavigation(v, failure); });
        return TRUE;  // no error page of the engine's own
    }

    // Reports an ended web process to the delegate in a later step; the termination reason is not
    // passed on.
    static void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* self = static_cast<WebKitGtkWebView*>(data);
        self->toDelegate([](WebViewNavigationDelegate& d, WebView& v) { d.webContentProcessDidTerminate(v); });
    }

    // Runs for one handler name. The body is converted here, and only the converted message is
    // posted to the loop.
    static void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* binding = static_cast<HandlerBinding*>(data);
        ScriptMessage message;
        message.name = binding->name;
        message.body = messageBody(result ? webkit_javascript_result_get_js_value(result) : nullptr);
        // The page is loaded without frames of its own, and its content
        // policy lets it make none: every message comes from the main frame.
        message.isMainFrame = true;
        std::weak_ptr<WebKitGtkWebView> weakView = binding->view;
        auto deliver = binding->deliver;
        // Delivery is posted only while the view lives, and it is skipped if the view is gone by
        // the time the step runs.
        if (auto view = weakView.lock()) {
            view->loop_.post([weakView, deliver, message] {
                if (weakView.lock()) deliver(message);
            });
        }
    }
};

namespace {

// Bindings live as long as the content manager's signal connections.
void freeBinding(gpointer data, GClosure*) { delete static_cast<HandlerBinding*>(data); }

// Carries the requested width and the completion through WebKit's C callback, which frees it.
struct SnapshotRequest {
    std::weak_ptr<WebKitGtkWebView> view;
    double width = 0;
    SnapshotCompletion completion;
};

}  // namespace

std::shared_ptr<WebKitGtkWebView> WebKitGtkWebView::make(Rect frame, WebViewConfiguration configuration,
                                                         WebViewPresentation presentation, MainLoop& loop) {
    // Gives null for a loop that is not real, or when there is no display or no GLib driver;
    // makeSystemWebView then falls back to UnavailableWebView.
    if (loop.mode() != MainLoop::Mode::real || !webEngineAvailable()) return nullptr;
    auto driver = GLibMainContextDriver::forLoop(loop);
    if (!driver) return nullptr;
    auto view = std::make_shared<WebKitGtkWebView>(Passkey{}, frame, std::move(configuration), loop, std::move(driver));
    // build runs after make_shared because it needs weak_from_this, which is empty inside the
    // constructor.
    view->build(presentation);
    return view;
}

WebKitGtkWebView::WebKitGtkWebView(Passkey, Rect frame, WebViewConfiguration configuration, MainLoop& loop,
                                   std::shared_ptr<GLibMainContextDriver> driver)
    : frame_(frame), configuration_(std::move(configuration)), loop_(loop), driver_(std::move(driver)) {}

void WebKitGtkWebView::build(WebViewPresentation presentation) {
    std::shared_ptr<PoolState> pool;
    // Views of one process pool share its PoolState, kept in engineState. The first view creates
    // the context, and later views take another reference to it.
    if (configuration_.processPool) {
        pool = std::static_pointer_cast<PoolState>(configuration_.processPool->engineState);
        if (!pool) {
            pool = std::make_shared<PoolState>(makeContext(configuration_.websiteDataStore));
            configuration_.processPool->engineState = pool;
        }
        context_ = WEBKIT_WEB_CONTEXT(g_object_ref(pool->context));
    } else {
        context_ = makeContext(configuration_.websiteDataStore);
    }
    contentManager_ = webkit_user_content_manager_new();

    WebKitSettings* settings = makeWebKitSettings(false);

    // A view of a pool that has one already joins that view's web process.
    WebKitWebView* related = pool ? pool->anyView() : nullptr;
    // A related view takes its context from the view it is related to, so web-context is passed
    // only when there is no related view.
    view_ = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                   contentManager_, "settings", settings, nullptr)
                                    : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                   contentManager_, "settings", settings, nullptr));
    // The view keeps the settings, so the reference from makeWebKitSettings is dropped.
    g_object_unref(settings);
    // Sinking the floating reference gives this object one reference of its own, which the
    // destructor drops, while GTK containers add and remove the widget.
    g_object_ref_sink(view_);
    if (pool) {
        // Listed so that a later view of the pool can join this view's process; the destructor
        // removes the entry.
        pool->views.push_back(view_);
        pool_ = pool;
    }

    std::weak_ptr<WebKitGtkWebView> weakSelf = weak_from_this();
    // Makes one signal connection per handler name, each with a HandlerBinding that freeBinding
    // frees when the connection ends.
    for (const auto& [name, handler] : configuration_.userContentController.handlers()) {
        std::weak_ptr<ScriptMessageHandler> weakHandler = handler;
        // The configuration keeps the handler; the binding looks it up by
        // name at delivery, so a handler removed since is not called.
        auto* binding = new HandlerBinding{weakSelf, name, [weakSelf, name = name](const ScriptMessage& message) {
                                               auto self = weakSelf.lock();
                                               if (!self) return;
                                               if (auto h = self->configuration_.userContentController.handler(name))
                                                   h->didReceiveScriptMessage(message);
                                           }};
        // The detail after :: selects the handler name, so each binding sees only messages posted
        // to its own name.
        const std::string signal = "script-message-received::" + name;
        g_signal_connect_data(contentManager_, signal.c_str(), G_CALLBACK(WebKitGtkSignals::scriptMessage), binding,
                              freeBinding, GConnectFlags(0));
        webkit_user_content_manager_register_script_message_handler(contentManager_, name.c_str());
    }

    // Passing this as the data is why the destructor disconnects by data before the object goes.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(WebKitGtkSignals::decidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(WebKitGtkSignals::loadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(WebKitGtkSignals::loadFailed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(WebKitGtkSignals::webProcessTerminated), this);

    // The destructor cancels this, which makes every pending script call, evaluation and snapshot
    // of the view finish.
    cancellable_ = g_cancellable_new();
    if (presentation == WebViewPresentation::offscreen) {
        window_ = gtk_offscreen_window_new();
    } else {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), "HalvoVPN \u00B7 Connection atlas");
        // Closing the window hides it instead of destroying it, so window_ and the view inside
        // stay valid.
        g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    }
    // Sunk so that the later pair of gtk_widget_destroy and g_object_unref releases exactly the
    // reference held here.
    g_object_ref_sink(window_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // setFrame sizes both the window and the view while window_ is set.
    setFrame(frame_);
    gtk_widget_show_all(window_);
    driver_->kick();
}

WebKitGtkWebView::~WebKitGtkWebView() {
    // Removed first, so no later view of the pool picks this one as its related view.
    if (pool_) std::erase(pool_->views, view_);
    if (cancellable_) {
        // Pending calls then finish with an error; a snapshot's completion still runs, with
        // kWebViewSnapshotFailed.
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    // The signal handlers hold a raw this, so they must be disconnected before the object is gone.
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (contentManager_) {
        for (const auto& [name, handler] : configuration_.userContentController.handlers())
            webkit_user_content_manager_unregister_script_message_handler(contentManager_, name.c_str());
    }
    if (container_) {
        // Without this removal, the weak pointer would write null into this freed object when the
        // container dies.
        g_object_remove_weak_pointer(G_OBJECT(container_), reinterpret_cast<gpointer*>(&container_));
        // The view is removed only when the container is still its parent, so a view already moved
        // elsewhere is left alone.
        if (view_ && gtk_widget_get_parent(GTK_WIDGET(view_)) == container_)
            gtk_container_remove(GTK_CONTAINER(container_), GTK_WIDGET(view_));
    }
    if (window_) {
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }
    // The view is released after the window that held it.
    if (view_) g_object_unref(view_);
    if (contentManager_) g_object_unref(contentManager_);
    if (context_) g_object_unref(context_);
    driver_->kick();
}

bool WebKitGtkWebView::isEphemeral() const { return view_ && webkit_web_view_is_ephemeral(view_); }

// Posts delegate work to a later loop step, so a delegate is never called inside a signal or
// inside its own call into the view. Nothing runs when the view or the delegate is gone by then.
void WebKitGtkWebView::toDelegate(std::function<void(WebViewNavigationDelegate&, WebView&)> work) {
    std::weak_ptr<WebKitGtkWebView> weakSelf = weak_from_this();
    loop_.post([weakSelf, work = std::move(work)] {
        auto self = weakSelf.lock();
        if (!self) return;
        if (auto delegate = self->delegate_.lock()) work(*delegate, *self);
    });
}

GtkWidget* WebKitGtkWebView::widget() const { return GTK_WIDGET(view_); }

// Moves the view from its window into a GTK container; null or the current container does nothing.
void WebKitGtkWebView::placeIn(GtkWidget* container) {
    GtkWidget* widget = GTK_WIDGET(view_);
    if (!container || container == container_) return;
    // The view keeps its own reference, so taking it out does not end it.
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
    // container_ is watched weakly, so it turns null if the container is destroyed first.
    if (container_) g_object_remove_weak_pointer(G_OBJECT(container_), reinterpret_cast<gpointer*>(&container_));
    container_ = container;
    g_object_add_weak_pointer(G_OBJECT(container_), reinterpret_cast<gpointer*>(&container_));
    // -1 clears the size request set by setFrame, so the container sizes the view.
    gtk_widget_set_size_request(widget, -1, -1);
    gtk_widget_set_halign(widget, GTK_ALIGN_FILL);
    gtk_widget_set_valign(widget, GTK_ALIGN_FILL);
    // An overlay shows the view above its main child instead of as that child.
    if (GTK_IS_OVERLAY(container))
        gtk_overlay_add_overlay(GTK_OVERLAY(container), widget);
    else
        gtk_container_add(GTK_CONTAINER(container), widget);
    gtk_widget_show(widget);
    // Once placed, the view no longer needs its own window, and from now on setFrame only records
    // the frame.
    if (window_) {
        gtk_widget_destroy(window_);
        g_object_unref(window_);
        window_ = nullptr;
    }
    driver_->kick();
}

void WebKitGtkWebView::setFrame(Rect frame) {
    frame_ = frame;
    if (!window_) return;  // the container decides the size
    // Each side is rounded and kept at 1 or more: a frame of 799.6 by 0.2 gives 800 by 1.
    const int width = std::max(1, static_cast<int>(std::lround(frame.width)));
    const int height = std::max(1, static_cast<int>(std::lround(frame.height)));
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    driver_->kick();
}

void WebKitGtkWebView::setUnderPageBackgroundColor(Color color) {
    const GdkRGBA rgba{color.red, color.green, color.blue, color.alpha};
    webkit_web_view_set_background_color(view_, &rgba);
}

void WebKitGtkWebView::loadHTMLString(std::string html, std::optional<std::string> baseURL) {
    webkit_web_view_load_html(view_, html.c_str(), baseURL ? baseURL->c_str() : nullptr);
    driver_->kick();
}

// Builds a function body that unpacks the arguments and passes them as one JSON string parameter;
// invalid arguments drop the call without any report.
void WebKitGtkWebView::callAsyncJavaScript(PageScriptCall call) {
    const auto argumentsJson = pageArgumentsJson(call.arguments);
    if (!argumentsJson) return;
    // Each argument becomes a constant of its name, read from the one JSON
    // text; the names are plain identifiers (pageArgumentsJson checked them).
    std::string body = "const halvoArguments = JSON.parse(" + std::string(kArgumentsParameter) + ");\n";
    // For arguments {"state": {...}} and body window.updateAtlas?.(state), the body becomes: const
    // halvoArguments = JSON.parse(halvoArgumentsJson); const state = halvoArguments["state"];
    // window.updateAtlas?.(state).
    for (const auto& [name, value] : call.arguments.items())
        body += "const " + name + " = halvoArguments[\"" + name + "\"];\n";
    body += call.functionBody;

    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    // The JSON goes over as a GVariant string, which the function receives as its
    // halvoArgumentsJson parameter, so no value is ever spliced into the script text.
    g_variant_builder_add(&builder, "{sv}", kArgumentsParameter, g_variant_new_string(argumentsJson->c_str()));
    GVariant* arguments = g_variant_builder_end(&builder);
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), arguments,
        call.world == ContentWorld::page ? nullptr : kClientWorldName, nullptr, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer) {
            // Nobody waits for the result; it is read only to be released.
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
        },
        nullptr);
    driver_->kick();
}

void WebKitGtkWebView::takeSnapshot(SnapshotConfiguration configuration, SnapshotCompletion completion) {
    if (!completion) return;
    // The callback frees the request; it runs once per call, including after the cancellable
    // fires.
    auto* request = new SnapshotRequest{weak_from_this(), configuration.snapshotWidth, std::move(completion)};
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<SnapshotRequest> request(static_cast<SnapshotRequest*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            std::shared_ptr<Image> image;
            if (surface) {
                image = imageFromSurface(surface, request->width);
                cairo_surface_destroy(surface);
            }
            if (error) g_error_free(error);
            // A missing surface, a failed capture and a surface of zero size all reach the
            // completion as the same kWebViewSnapshotFailed error.
            if (image) {
                request->completion(std::move(image), std::nullopt);
            } else {
                request->completion(nullptr,
                                    PlatformError{kWebViewErrorDomain, kWebViewSnapshotFailed, "No page was drawn."});
            }
        },
        request);
    driver_->kick();
}

// Kills the view's web process so tests can drive the web-process-terminated path.
void WebKitGtkWebView::terminateWebProcessForTesting() {
    webkit_web_view_terminate_web_process(view_);
    driver_->kick();
}

// Runs in the page's main frame with this view's cancellable, so the destructor cancels an
// evaluation that has not been answered.
void WebKitGtkWebView::evaluateForTesting(const std::string& script,
                                          std::function<void(std::optional<std::string>)> answer) {
    evaluateScriptAsJson(view_, cancellable_, script, std::move(answer));
    driver_->kick();
}

}  // namespace halvo
