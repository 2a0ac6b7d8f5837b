/*
 * Hosts the interface script in a WebKitGTK web view and turns WebKit's callbacks into reports for
 * an observer. make() builds the engine, build() wires a web context, a custom scheme, a message
 * handler and the view's signals, and start() checks the bundle file before load() asks for the
 * shell page. The scheme handler serves the shell from memory and other files from the bundle's
 * folder; page messages go to the ScriptBridge's queue, and the bridge calls back through the
 * delegate methods here. Load events, page errors, web-process ends and a once-a-second liveness
 * question share loadFailed_, loadFinished_, loads_ and lastCause_, which decide which sentence
 * the observer gets and whether the page is loaded again.
 */
#include "Platform/ScriptHost/WebKitScriptEngine.h"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Platform/AppKit/GtkWindowSurface.h"
#include "Platform/ScriptHost/ScriptPageShell.h"
#include "Platform/WebKit/GLibMainContextDriver.h"
#include "Platform/WebKit/PersistentWebContext.h"
#include "Platform/WebKit/WebKitGtkSupport.h"

namespace halvo {

namespace {

// The custom scheme every page resource comes from; build() registers it as secure and
// CORS-enabled in the context's security manager.
constexpr const char* kScheme = "halvo";
// Source URI passed with each script that deliverToPage() evaluates in the page.
constexpr const char* kDeliverySource = "halvo://app/bridge";

// Parses a CSS colour for the view's background; on a failed parse the value is reset to opaque
// black, so no partly parsed colour is used.
GdkRGBA rgbaOf(const std::string& css) {
    GdkRGBA rgba{0, 0, 0, 1};
    if (!gdk_rgba_parse(&rgba, css.c_str())) rgba = GdkRGBA{0, 0, 0, 1};
    return rgba;
}

// Fails a scheme request as not found with the given message; the GError is freed here because
// finishing the request does not take it.
void finishWithError(WebKitURISchemeRequest* request, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void finishWithBytes(WebKitURISchemeRequest* request, std::string bytes, const std::string& mimeType) {
    // The bytes move to the heap so the GBytes can point into them without a copy; the free
    // function deletes the string when the last reference to the GBytes goes, which can be after
    // this returns while WebKit still reads the stream.
    auto* owned = new std::string(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    // The stream and bytes are released right away because the request and the stream hold their
    // own references.
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(data)), mimeType.c_str());
    g_object_unref(stream);
    g_bytes_unref(data);
}

}  // namespace

// Static C callbacks handed to GLib, a friend of the engine so they reach its private state. View
// and content-manager signals get the raw engine, and the destructor disconnects them by that
// pointer; the scheme handler gets a heap weak pointer instead, because the web context can call
// it after the engine is gone.
struct WebKitScriptEngineSignals {
    static void schemeRequest(WebKitURISchemeRequest* request, gpointer data) {
        // A gone engine, or one without a bundle folder, answers every request with an error.
        auto self = static_cast<std::weak_ptr<WebKitScriptEngine>*>(data)->lock();
        if (!self || !self->files_) return finishWithError(request, "The interface is gone.");
        const std::string uri = webkit_uri_scheme_request_get_uri(request) ? webkit_uri_scheme_request_get_uri(request) : "";
        const std::string origin = std::string(kScriptPageOrigin) + "/";
        // A URI that does not begin with the page origin followed by a slash is refused before its
        // path is looked at.
        if (uri.rfind(origin, 0) != 0) return finishWithError(request, "Only " + origin + " is served.");
        const char* rawPath = webkit_uri_scheme_request_get_path(request);
        // "/" inside a component stays escaped: such a path is refused.
        gchar* unescaped = g_uri_unescape_string(rawPath ? rawPath : "", "/");
        if (!unescaped) return finishWithError(request, "The path is not valid.");
        const std::string path = unescaped;
        g_free(unescaped);
        // The shell is served from memory, so a file named index.html in the bundle's folder is
        // never reached.
        if (path == "/index.html") return finishWithBytes(request, self->shell_, "text/html");
        std::string_view asked = path;
        // The shell names the bundle main.jsbundle whatever its file is called.
        auto read = asked == "/main.jsbundle" && self->options_.bundle
                        ? self->files_->read("/" + self->options_.bundle->filename().string())
                        : self->files_->read(asked);
        // A failed file fails only this request; only the bundle marks the load failed, which
        // pageError() then uses to hold back the no-bridge and no-root-component reports that
        // follow from it.
        if (!read) {
            if (asked == "/main.jsbundle") {
                self->loadFailed_ = true;
                self->problem("The interface script " + self->bundleName() + " could not be loaded: " + read.error() + ".");
            } else {
                self->console("HalvoVPN script: refused to serve " + path + ": " + read.error());
            }
            return finishWithError(request, read.error());
        }
        finishWithBytes(request, std::move(read->bytes), read->mimeType);
    }

    // Runs for each message the page posts to the bridge handler; it only copies the text out and
    // queues it, and parsing is left to the bridge.
    static void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<WebKitScriptEngine*>(data);
        // Under a flood, what would be dropped is not even copied out.
        if (!self->bridge_->canQueue()) return self->bridge_->queue({});
        JSCValue* value = result ? webkit_javascript_result_get_js_value(result) : nullptr;
        std::string text;
        if (value && jsc_value_is_string(value)) {
            // All of it: a NUL byte must not cut off what follows it.
            if (GBytes* bytes = jsc_value_to_string_as_bytes(value)) {
                gsize size = 0;
                const auto* chars = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                if (chars) text.assign(chars, size);
                g_bytes_unref(bytes);
            }
        } else {
            text = "null";  // not a text: refused by the parse like any malformed message
        }
        // Read and acted on in later loop turns, a batch at a time.
        self->bridge_->queue(std::move(text));
    }

    // Forwards each change of WebKit's responsiveness property; the hang watch keeps its own clock
    // of how long it stays false.
    static void responsiveChanged(WebKitWebView* view, GParamSpec*, gpointer data) {
        static_cast<WebKitScriptEngine*>(data)->responsivenessChanged(
            webkit_web_view_get_is_web_process_responsive(view) != FALSE);
    }

    // Response decisions are left to WebKit by returning FALSE; of the rest, only a navigation to
    // the shell page URL is used, and every other navigation or new-window request is ignored and
    // logged with its URI cut to 512 characters.
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
        auto* self = static_cast<WebKitScriptEngine*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        std::string uri;
        // Navigation and new-window decisions both carry a navigation action; without a request
        // URI, uri stays empty and cannot match the shell URL.
        if (auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision)) {
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
            WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
            if (request && webkit_uri_request_get_uri(request)) uri = webkit_uri_request_get_uri(request);
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri == kScriptPageURL) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        self->console(std::string("HalvoVPN script: refused to ") +
                      (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "open a window for " : "navigate to ") +
                      uri.substr(0, 512));
        // TRUE tells WebKit the decision was made here, so its default is not applied.
        return TRUE;
    }

    // A new load clears both flags and tells the bridge a new page is coming before that page can
    // post anything.
    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebKitScriptEngine*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            self->loadFailed_ = false;
            self->loadFinished_ = false;
            self->bridge_->pageWillLoad();
        } else if (event == WEBKIT_LOAD_FINISHED) {
            self->loadFinished_ = true;
        }
    }

    // Cancelled loads and loads interrupted by a policy change, as when decidePolicy ignores a
    // navigation, are not failures; any other error marks the load failed and reports the URI and
    // message. Returning TRUE stops further handlers, WebKit's default one included.
    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        auto* self = static_cast<WebKitScriptEngine*>(data);
        const bool cancelled = error && ((error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                         (error->domain == WEBKIT_POLICY_ERROR &&
                                          error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
        if (!cancelled) {
            self->loadFailed_ = true;
            self->problem(std::string("The interface page ") + (uri ? uri : "") + " could not be loaded: " +
                          (error && error->message ? error->message : "unknown error") + ".");
        }
        return TRUE;
    }

    static void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<WebKitScriptEngine*>(data);
        // Any reason besides a crash or the memory limit, including an end the engine asked for
        // itself, reads "was ended".
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "used more memory than allowed"
                                                                               : "was ended";
        self->webProcessEnded(why);
    }
};

// Returns null when the loop is not a real one, no display is available, or the loop has no GLib
// context driver. build() runs after construction because it needs weak_from_this(), which is
// empty inside the constructor.
std::shared_ptr<WebKitScriptEngine> WebKitScriptEngine::make(ScriptHost& host, std::shared_ptr<ScriptRootView> root,
                                                             ScriptEngineOptions options,
                                                             std::weak_ptr<ScriptEngineObserver> observer, MainLoop& loop) {
    if (loop.mode() != MainLoop::Mode::real || !gtkDisplayAvailable()) return nullptr;
    auto driver = GLibMainContextDriver::forLoop(loop);
    if (!driver) return nullptr;
    auto engine = std::make_shared<WebKitScriptEngine>(Passkey{}, host, std::move(root), std::move(options),
                                                       std::move(observer), loop, std::move(driver));
    engine->build();
    return engine;
}

WebKitScriptEngine::WebKitScriptEngine(Passkey, ScriptHost& host, std::shared_ptr<ScriptRootView> root,
                                       ScriptEngineOptions options, std::weak_ptr<ScriptEngineObserver> observer,
                                       MainLoop& loop, std::shared_ptr<GLibMainContextDriver> driver)
    : host_(host),
      root_(std::move(root)),
      options_(std::move(options)),
      observer_(std::move(observer)),
      loop_(loop),
      driver_(std::move(driver)) {
    // The bundle's folder is what the scheme handler serves; without a bundle files_ stays empty
    // and every request fails.
    if (options_.bundle) files_.emplace(options_.bundle->parent_path());
}

void WebKitScriptEngine::build() {
    // The bridge gets this engine as its delegate through a weak pointer, so it can only be made
    // once the shared_ptr exists.
    bridge_ = ScriptBridge::make(host_, root_, weak_from_this(), loop_);

    // A persistent context when a website data folder is named and one can be made, otherwise an
    // ephemeral one; keepsWebStorage records which before the fallback fills context_.
    if (options_.websiteData) context_ = makePersistentWebContext(*options_.websiteData);
    const bool keepsWebStorage = context_ != nullptr;
    if (!context_) context_ = webkit_web_context_new_ephemeral();
    keepOffNetwork(context_);
    // The handler's own heap weak pointer is deleted by the destroy notify when the context drops
    // the handler, so it stays valid as long as the context may call it.
    auto* target = new std::weak_ptr<WebKitScriptEngine>(weak_from_this());
    webkit_web_context_register_uri_scheme(context_, kScheme, WebKitScriptEngineSignals::schemeRequest, target,
                                           [](gpointer p) { delete static_cast<std::weak_ptr<WebKitScriptEngine>*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    contentManager_ = webkit_user_content_manager_new();
    const std::string signal = std::string("script-message-received::") + kScriptBridgeHandler;
    // Connected with this as data before the handler is registered, so the destructor can
    // disconnect it by data.
    g_signal_connect(contentManager_, signal.c_str(), G_CALLBACK(WebKitScriptEngineSignals::scriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(contentManager_, kScriptBridgeHandler);

    WebKitSettings* settings = makeWebKitSettings(options_.inspector);
    // Pages loaded from file URLs get no access to other files or origins.
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // The interface keeps what it must remember (its profiles) in web storage.
    if (keepsWebStorage) webkit_settings_set_enable_html5_local_storage(settings, TRUE);

    // web-context and user-content-manager can only be set at construction, so the view is built
    // with all three properties at once.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         contentManager_, "settings", settings, nullptr));
    // The view now holds the settings, so the local reference is dropped.
    g_object_unref(settings);
    // Sinking the floating reference gives view_ an owned reference, released in the destructor
    // whatever container the widget is put in.
    g_object_ref_sink(view_);
    const GdkRGBA background = rgbaOf(options_.background);
    webkit_web_view_set_background_color(view_, &background);
    gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);

    // Every view signal passes this as data, matching the single disconnect-by-data in the
    // destructor.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(WebKitScriptEngineSignals::decidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(WebKitScriptEngineSignals::loadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(WebKitScriptEngineSignals::loadFailed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(WebKitScriptEngineSignals::webProcessTerminated), this);
    if (options_.fileChooser) handleFileChoosers(view_, *options_.fileChooser);
    g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(WebKitScriptEngineSignals::responsiveChanged),
                     this);
    // One cancellable for every script evaluation; the destructor cancels it so pending
    // evaluations finish as cancelled.
    cancellable_ = g_cancellable_new();
    driver_->kick();
}

// Order matters: the liveness timer and pending evaluations stop first, then every handler
// carrying this engine is disconnected so no callback reaches a half-destroyed engine, then the
// view leaves its parent and is destroyed before the content manager and context it uses are
// released.
WebKitScriptEngine::~WebKitScriptEngine() {
    livenessTimer_.cancel();
    if (cancellable_) {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (contentManager_) {
        g_signal_handlers_disconnect_by_data(contentManager_, this);
        // Unregistering stops further script messages from the page for this handler name.
        webkit_user_content_manager_unregister_script_message_handler(contentManager_, kScriptBridgeHandler);
    }
    if (view_) {
        if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_)))
            gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view_));
        gtk_widget_destroy(GTK_WIDGET(view_));
        g_object_unref(view_);
    }
    if (contentManager_) g_object_unref(contentManager_);
    if (context_) g_object_unref(context_);
    host_.setObserver(nullptr);
    driver_->kick();
}

GtkWidget* WebKitScriptEngine::widget() const { return GTK_WIDGET(view_); }

// The name used in reports: the bundle's full path, or main.jsbundle when none is configured.
std::string WebKitScriptEngine::bundleName() const {
    return options_.bundle ? options_.bundle->string() : std::string("main.jsbundle");
}

// Runs once; later calls return at once. Each failed check reports one problem and returns before
// any load, and the shell is built only after all checks pass.
void WebKitScriptEngine::start() {
    if (started_) return;
    started_ = true;
    if (!options_.bundle) {
        // Without a bundle, the expected location is examined so the report names what stands
        // there; no location, or nothing there, gets the generic message.
        const auto instead = options_.bundleLocation ? notAFile(*options_.bundleLocation) : std::nullopt;
        if (instead) {
            problem("HalvoVPN has no interface script: " + options_.bundleLocation->string() + " is " + *instead +
                    ", not a file. Reinstall HalvoVPN, or build and copy an interface bundle there.");
        } else {
            problem("HalvoVPN has no interface script: main.jsbundle is missing from the application's Resources "
                    "folder. Reinstall HalvoVPN, or build and copy an interface bundle there.");
        }
        return;
    }
    if (const auto instead = notAFile(*options_.bundle)) {
        problem("The interface script " + bundleName() + " is " + *instead +
                ", not a file. Reinstall HalvoVPN, or copy an interface bundle there.");
        return;
    }
    // Checked beforehand so the report carries errno's text, for example a denied permission,
    // rather than a failed request later.
    if (::access(options_.bundle->c_str(), R_OK) != 0) {
        problem("The interface script " + bundleName() + " cannot be read: " + std::strerror(errno) +
                ". Reinstall HalvoVPN, or copy an interface bundle there.");
        return;
    }
    shell_ = scriptPageShell(scriptBridgeConfiguration(host_, options_.rootModule), options_.background);
    load();
}

// Every load, the first or one after a process end, counts toward maxReloads and restarts the
// liveness watch with a new generation.
void WebKitScriptEngine::load() {
    ++loads_;
    webkit_web_view_load_uri(view_, kScriptPageURL);
    watchLiveness();
    driver_->kick();
}

// lstat sees a link itself and stat follows it. A folder gives "a folder", a link to a socket
// gives "a link to a socket", and a link whose target is gone names what the link reads.
std::optional<std::string> WebKitScriptEngine::notAFile(const std::filesystem::path& path) {
    struct stat own {};
    // Any lstat failure, not only a missing entry, counts as nothing there.
    if (::lstat(path.c_str(), &own) != 0) return std::nullopt;  // nothing there
    struct stat target {};
    const bool isLink = S_ISLNK(own.st_mode);
    if (isLink && ::stat(path.c_str(), &target) != 0) {
        std::error_code ignored;
        const auto to = std::filesystem::read_symlink(path, ignored);
        // read_symlink's error is ignored; an empty result is named as a missing file.
        return "a link to " + (to.empty() ? std::string("a missing file") : to.string()) + ", which does not exist";
    }
    const mode_t mode = isLink ? target.st_mode : own.st_mode;
    std::string kind;
    if (S_ISREG(mode)) return std::nullopt;
    if (S_ISDIR(mode))
        kind = "a folder";
    else if (S_ISFIFO(mode))
        kind = "a named pipe (FIFO)";
    else if (S_ISCHR(mode) || S_ISBLK(mode))
        kind = "a device node";
    else if (S_ISSOCK(mode))
        kind = "a socket";
    else
        kind = "something other than a file";
    return isLink ? "a link to " + kind : kind;
}

void WebKitScriptEngine::problem(const std::string& sentence) {
    // Each cause once: a page loaded again after a crash fails the same way.
    if (sentence == lastCause_) return;
    // Only the latest cause is kept, so two causes that alternate are each reported again;
    // problemReported_ stays true once set.
    problemReported_ = true;
    lastCause_ = sentence;
    if (auto o = observer_.lock()) o->scriptProblem(sentence);
}

// Console lines are not deduplicated; with the observer gone they are dropped.
void WebKitScriptEngine::console(const std::string& line) {
    if (auto o = observer_.lock()) o->scriptConsole(line);
}

std::string WebKitScriptEngine::where(const std::string& source, std::optional<std::int64_t> line,
                                      std::optional<std::int64_t> column) const {
    std::string file = source;
    if (file == kScriptBundleURL) file = bundleName();
    if (file.empty()) file = bundleName();
    std::string out = file;
    if (line && *line > 0) out += ":" + std::to_string(*line);
    if (line && *line > 0 && column && *column > 0) out += ":" + std::to_string(*column);
    return out;
}

// An exception or rejection before the bridge has mounted is a startup problem and sets
// loadFailed_; after mounting it is only a console line.
void WebKitScriptEngine::pageError(const bridge::PageError& error) {
    using Kind = bridge::PageError::Kind;
    const bool starting = !bridge_->hasMounted();
    switch (error.kind) {
        case Kind::exception:
        case Kind::rejection:
            if (starting) {
                loadFailed_ = true;
                problem("The interface script " + bundleName() + " failed while starting, at " +
                        where(error.source, error.line, error.column) + ": " + error.message +
                        ". Replace it with a working interface bundle.");
            } else {
                console("HalvoVPN script error: " + error.message + " (" + where(error.source, error.line, error.column) +
                        ")");
            }
            return;
        case Kind::notRegistered:
            // A failed load already explains a missing root component, so no second cause is
            // reported.
            if (loadFailed_) return;
            problem("The interface script " + bundleName() + " registers no application named \"" +
                    options_.rootModule + "\": it must call AppRegistry.registerComponent('" + options_.rootModule +
                    "', ...).");
            return;
        case Kind::noBridge:
            // As above: a missing bridge after a failed load follows from that failure.
            if (loadFailed_) return;
            problem("The interface script " + bundleName() +
                    " did not set up HalvoVPN's bridge: build it with ui/build.mjs, which resolves react-native to "
                    "the bridge package.");
            return;
        // Reported even after a failed load, with the page's own message.
        case Kind::runFailed:
            problem("The interface script " + bundleName() + " failed while drawing its first screen: " + error.message +
                    ".");
            return;
    }
}

// The file and line are added only when the page gave a source; console messages carry no column.
void WebKitScriptEngine::pageConsole(const bridge::Console& message) {
    std::string line = "HalvoVPN script " + message.level + ": " + message.message;
    if (!message.source.empty()) line += " (" + where(message.source, message.line, std::nullopt) + ")";
    console(line);
}

void WebKitScriptEngine::refusedMessage(const bridge::Refusal& refusal) {
    console("HalvoVPN script error: a bridge message was refused: " + refusal.reason);
}

void WebKitScriptEngine::viewLayout(ScriptView& view, std::optional<bridge::Rect> rect) {
    if (auto o = observer_.lock()) o->scriptViewLayout(view, rect);
}

void WebKitScriptEngine::viewUpdated(ScriptView& view) {
    if (auto o = observer_.lock()) o->scriptViewUpdated(view);
}

void WebKitScriptEngine::viewRemoved(ScriptView& view) {
    if (auto o = observer_.lock()) o->scriptViewRemoved(view);
}

// Called for every web-process end. When pageHung() ended the process it has already reported,
// give-up included, so the flag is cleared and only the reload is left. Otherwise each end is
// reported, and loads_ above maxReloads gives up: with maxReloads 3 the page is loaded four times,
// and the end after the fourth stops.
void WebKitScriptEngine::webProcessEnded(const char* why) {
    // Nothing to ask until the page is loaded again.
    livenessTimer_.cancel();
    askedSince_.reset();
    unresponsiveSince_.reset();
    if (std::exchange(endingHungProcess_, false)) {
        if (loads_ > options_.maxReloads) return;  // pageHung said so
    } else if (loads_ > options_.maxReloads) {
        problem(std::string("The interface's web process ") + why +
                " again; HalvoVPN stops loading the interface. Quit and start HalvoVPN again.");
        return;
    } else {
        problem(std::string("The interface's web process ") + why + "; HalvoVPN loads the interface again.");
    }
    std::weak_ptr<WebKitScriptEngine> weak = weak_from_this();
    // The reload is posted to the loop rather than done inside WebKit's signal, and the weak
    // pointer skips it if the engine is gone by then.
    loop_.post([weak] {
        if (auto self = weak.lock()) {
            self->bridge_->pageWillLoad();
            self->load();
        }
    });
}

// The result and any error are discarded; the callback only finishes the call and frees them.
void WebKitScriptEngine::deliverToPage(const std::string& script) {
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, kDeliverySource, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
        },
        nullptr);
    driver_->kick();
}

void WebKitScriptEngine::evaluateForTesting(const std::string& script,
                                            std::function<void(std::optional<std::string>)> answer) {
    evaluateScriptAsJson(view_, cancellable_, script, std::move(answer));
    driver_->kick();
}

// The end reaches webProcessEnded() as "was ended" and reloads like any other.
void WebKitScriptEngine::terminateWebProcessForTesting() {
    webkit_web_view_terminate_web_process(view_);
    driver_->kick();
}

// The most specific reason wins: a reported problem, then never started, then a load that never
// finished and never mounted, then a page that drew nothing; an empty string means the root
// component mounted.
std::string WebKitScriptEngine::stallReason() const {
    if (problemReported_) return lastCause_;
    if (!started_) return "The interface script was never started.";
    if (!loadFinished_ && !bridge_->hasMounted())
        return "The interface script " + bundleName() +
               " never finished loading: its page is still busy running it (a script that never ends?).";
    if (!bridge_->hasMounted())
        return "The interface script " + bundleName() + " ran but showed nothing: its \"" + options_.rootModule +
               "\" component drew no view.";
    return {};
}

// ---- A page that stops answering ------------------------------------------
//
// WebKit finds a web process unresponsive only while it waits for it (input,
// for instance), so the engine also asks the page a trivial question every
// second while one is not in flight. A question unanswered for hangLimit, or
// WebKit's verdict held that long, makes the page hung.

void WebKitScriptEngine::watchLiveness() {
    // A new generation makes answers to questions from the previous load be ignored, so a stale
    // answer cannot clear the new question.
    ++livenessGeneration_;
    askedSince_.reset();
    unresponsiveSince_.reset();
    // A page held at a breakpoint of the inspector is not hung.
    if (options_.inspector || livenessTimer_.isPending()) return;
    // With the timer already pending, its chain goes on with the reset clocks; otherwise a first
    // tick runs now.
    livenessTick();
}

// Each tick checks for a hang, asks a new question if none is in flight, then schedules the next
// tick a second later.
void WebKitScriptEngine::livenessTick() {
    const auto now = loop_.now();
    const auto limit = std::chrono::duration_cast<MainLoop::Duration>(options_.hangLimit);
    // Either clock reaching the limit counts: with hangLimit 10000 ms, a question asked at 3 s and
    // still unanswered at the tick at 13 s is a hang.
    if ((askedSince_ && now - *askedSince_ >= limit) || (unresponsiveSince_ && now - *unresponsiveSince_ >= limit)) {
        pageHung();
        return;  // the reload starts watching again
    }
    if (!askedSince_) {
        askedSince_ = now;
        std::weak_ptr<WebKitScriptEngine> weak = weak_from_this();
        // The answer is heap-held and passed as raw data; the C callback takes it into a
        // unique_ptr, so it is freed whether it runs or not.
        auto* answer = new std::function<void()>([weak, generation = livenessGeneration_] {
            auto self = weak.lock();
            if (self && generation == self->livenessGeneration_) self->askedSince_.reset();
        });
        webkit_web_view_evaluate_javascript(
            view_, "0", -1, nullptr, nullptr, cancellable_,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void()>> answered(static_cast<std::function<void()>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value) g_object_unref(value);
                // Cancellation comes from the destructor's cancellable, so the answer is skipped;
                // any other error, such as an ended process, still counts as an answer.
                const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                if (error) g_error_free(error);
                if (!cancelled) (*answered)();
            },
            answer);
        driver_->kick();
    }
    std::weak_ptr<WebKitScriptEngine> weak = weak_from_this();
    livenessTimer_ = loop_.postAfter(std::chrono::seconds(1), [weak] {
        if (auto self = weak.lock()) self->livenessTick();
    });
}

// The first false starts the clock and later falses keep it, and a true clears it; ignored with
// the inspector on, like the rest of the liveness watch.
void WebKitScriptEngine::responsivenessChanged(bool responsive) {
    if (options_.inspector) return;
    if (responsive)
        unresponsiveSince_.reset();
    else if (!unresponsiveSince_)
        unresponsiveSince_ = loop_.now();
}

// Reports why, ending with whether another load follows, then ends the process itself. The seconds
// shown are at least 1, so a 500 ms limit reads "1 s".
void WebKitScriptEngine::pageHung() {
    livenessTimer_.cancel();
    const auto seconds = std::to_string(
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(options_.hangLimit).count()));
    const bool givingUp = loads_ > options_.maxReloads;
    const std::string then = givingUp ? " HalvoVPN stops loading the interface. Quit and start HalvoVPN again."
                                      : " HalvoVPN ends its web process and loads the interface again.";
    if (!loadFinished_ && !bridge_->hasMounted()) {
        problem("The interface script " + bundleName() + " never finished loading: it kept its page busy for " +
                seconds + " s (a script that never ends?)." + then);
    } else {
        problem("The interface page stopped answering for " + seconds + " s (a script that never ends?)." + then);
    }
    // Set before terminating so webProcessEnded() neither reports again nor reloads past
    // maxReloads, whenever the termination signal arrives.
    endingHungProcess_ = true;
    webkit_web_view_terminate_web_process(view_);
    driver_->kick();
}

}  // namespace halvo
