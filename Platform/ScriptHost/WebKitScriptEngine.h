#pragma once

// WebKitScriptEngine: runs the interface script bundle (main.jsbundle, a
// React Native application built against our bridge package) in a WebKitGTK
// web view, the root view, and connects it to a ScriptHost through a
// ScriptBridge.
//
//  - The page is served from halvo://app/ (ScriptPageShell.h): the shell,
//    the bundle, and other files of the bundle's folder (ScriptBundleFiles);
//    a secure origin of its own, nothing stored on disk unless the options
//    name a website data folder (the page's web storage is kept there).
//  - The page may not navigate away or open windows: every navigation but
//    the shell's own is refused. The web inspector is off unless asked for.
//  - What goes wrong is told to the observer once, as a sentence naming the
//    file and what failed: a missing bundle (or what stands in its place), a
//    bundle that does not load or throws, one that registers no root
//    component, a web process that ends (the page is then loaded again, a
//    few times at most), a page that stops answering for `hangLimit` (its
//    process is ended and the page loaded again under the same rule), told
//    apart from a script that never lets its page finish loading. Console
//    messages and later uncaught errors go to the observer as lines with
//    file and line.
//  - No page reaches the network (keepOffNetwork, and a content policy that
//    loads from halvo: alone). Page messages go through the bridge's queue,
//    which bounds them and keeps quitting prompt under a flood.
//  - stallReason() says why the interface has not appeared, for a caller
//    that waited long enough.
//
// Main thread only; needs a real MainLoop and a display.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Runtime/MainLoop.h"
#include "Platform/ScriptHost/ScriptBridge.h"
#include "Platform/ScriptHost/ScriptBundleFiles.h"
#include "Platform/ScriptHost/ScriptHost.h"
#include "Platform/ScriptHost/ScriptRootView.h"
#include "Platform/WebKit/GtkFileChooser.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _GCancellable GCancellable;

namespace halvo {

class GLibMainContextDriver;

class ScriptEngineObserver {
public:
    virtual ~ScriptEngineObserver() = default;
    // Where a native view of the page lies, in the root view's pixels (origin
    // top left), or none when the page does not display it.
    virtual void scriptViewLayout(ScriptView& view, std::optional<bridge::Rect> rect) {}
    virtual void scriptViewUpdated(ScriptView& view) {}
    virtual void scriptViewRemoved(ScriptView& view) {}
    // Why the interface cannot run, once per cause.
    virtual void scriptProblem(const std::string& sentence) {}
    // A console message or a later error of the page, with file and line.
    virtual void scriptConsole(const std::string& line) {}
};

struct ScriptEngineOptions {
    // The bundle file; none when the application has none.
    std::optional<std::filesystem::path> bundle;
    // Where the bundle belongs: without a bundle, what stands there instead
    // (a folder, a pipe, a dangling link) is named.
    std::optional<std::filesystem::path> bundleLocation;
    std::string rootModule = "HalvoVPN";
    bool inspector = false;
    // Shown before the script draws.
    std::string background = "#071415";
    // Loads after the web process ended before giving up.
    int maxReloads = 3;
    // Where the page's website data (web storage) is kept across starts;
    // none: nothing is kept on disk.
    std::optional<std::filesystem::path> websiteData;
    // The page's file inputs open this chooser over the window; none:
    // WebKit's own.
    std::optional<FileChooserOptions> fileChooser;
    // A page that answers neither WebKit nor the engine's liveness question
    // for this long is taken as hung (never while the inspector is on: a
    // page held at a breakpoint is not).
    std::chrono::milliseconds hangLimit{10000};
};

class WebKitScriptEngine final : public ScriptBridgeDelegate, public std::enable_shared_from_this<WebKitScriptEngine> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    // None without a display or a real loop. `host` must be running and
    // outlive the engine.
    [[nodiscard]] static std::shared_ptr<WebKitScriptEngine> make(ScriptHost& host, std::shared_ptr<ScriptRootView> root,
                                                                  ScriptEngineOptions options,
                                                                  std::weak_ptr<ScriptEngineObserver> observer,
                                                                  MainLoop& loop = MainLoop::main());
    WebKitScriptEngine(Passkey, ScriptHost& host, std::shared_ptr<ScriptRootView> root, ScriptEngineOptions options,
                       std::weak_ptr<ScriptEngineObserver> observer, MainLoop& loop,
                       std::shared_ptr<GLibMainContextDriver> driver);
    ~WebKitScriptEngine() override;
    WebKitScriptEngine(const WebKitScriptEngine&) = delete;
    WebKitScriptEngine& operator=(const WebKitScriptEngine&) = delete;

    // Loads the page (or reports the missing bundle). Once.
    void start();

    // The root view's widget, to be placed in a window.
    [[nodiscard]] GtkWidget* widget() const;
    [[nodiscard]] const std::shared_ptr<ScriptBridge>& bridge() const { return bridge_; }
    [[nodiscard]] bool problemReported() const { return problemReported_; }
    [[nodiscard]] std::string stallReason() const;
    [[nodiscard]] int loads() const { return loads_; }

    // For tests: evaluates `script` in the page and answers its JSON.
    void evaluateForTesting(const std::string& script, std::function<void(std::optional<std::string>)> answer);
    void terminateWebProcessForTesting();

    // ScriptBridgeDelegate
    void deliverToPage(const std::string& script) override;
    void viewLayout(ScriptView& view, std::optional<bridge::Rect> rect) override;
    void viewUpdated(ScriptView& view) override;
    void viewRemoved(ScriptView& view) override;
    void pageError(const bridge::PageError& error) override;
    void pageConsole(const bridge::Console& message) override;
    void refusedMessage(const bridge::Refusal& refusal) override;
    void pageMounted() override {}

private:
    friend struct WebKitScriptEngineSignals;

    void build();
    void load();
    void problem(const std::string& sentence);
    void console(const std::string& line);
    void webProcessEnded(const char* why);
    // What stands at `path` when it is not a regular file ("a folder", "a
    // link to ..., which does not exist"); none for a regular file or
    // nothing at all.
    [[nodiscard]] static std::optional<std::string> notAFile(const std::filesystem::path& path);

    // A page that stops answering (see above).
    void watchLiveness();
    void livenessTick();
    void responsivenessChanged(bool responsive);
    void pageHung();
    [[nodiscard]] std::string bundleName() const;
    [[nodiscard]] std::string where(const std::string& source, std::optional<std::int64_t> line,
                                    std::optional<std::int64_t> column) const;

    ScriptHost& host_;
    std::shared_ptr<ScriptRootView> root_;
    ScriptEngineOptions options_;
    std::weak_ptr<ScriptEngineObserver> observer_;
    MainLoop& loop_;
    std::shared_ptr<GLibMainContextDriver> driver_;
    std::shared_ptr<ScriptBridge> bridge_;
    std::optional<ScriptBundleFiles> files_;
    std::string shell_;

    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* contentManager_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    // Given to WebKit's scheme handler, which may outlive the engine.
    std::shared_ptr<std::weak_ptr<WebKitScriptEngine>> schemeTarget_;

    bool started_ = false;
    int loads_ = 0;
    bool problemReported_ = false;
    // The page failed while loading: what follows from that (no bridge, no
    // root component) is not a cause of its own.
    bool loadFailed_ = false;
    // The current load reached its end (WebKit's load finished).
    bool loadFinished_ = false;
    std::string lastCause_;

    // Liveness: the question in flight (its load and when it was asked),
    // since when WebKit has found the process unresponsive, and whether the
    // engine itself is ending a hung process.
    WorkItem livenessTimer_;
    std::uint64_t livenessGeneration_ = 0;
    std::optional<MainLoop::Duration> askedSince_;
    std::optional<MainLoop::Duration> unresponsiveSince_;
    bool endingHungProcess_ = false;
};

}  // namespace halvo
