#pragma once

// ScriptInterface: the interface script of a normal start.
//  - It runs the bundle's main.jsbundle in the script engine
//    (Platform/ScriptHost/WebKitScriptEngine.h), whose root view fills the
//    window's script container beneath the start-up cover. Its web storage
//    survives a restart, and its file input opens a chooser of OpenVPN
//    profiles over the window.
//  - The script's native views (the connection atlas) lie over the root
//    view where the page lays out their elements, and follow them.
//  - A person is told on standard error, once, why the interface does not
//    come up: the cause the engine found, or, when the cover's wait ends
//    without one, why nothing appeared. The page's console messages and
//    later errors go there too.
// Main thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/AtlasExplorer/AtlasWindowPlacement.h"
#include "App/Desktop/StartupCover.h"
#include "Platform/AppKit/Window.h"
#include "Platform/AppKit/WindowSurface.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/ScriptHost/WebKitScriptEngine.h"

namespace halvo {

class ScriptInterface final : public ScriptEngineObserver, public std::enable_shared_from_this<ScriptInterface> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    struct Environment {
        ScriptHost* host = nullptr;
        std::shared_ptr<ScriptRootView> root;
        std::shared_ptr<Window> window;
        WindowSurface* surface = nullptr;  // a GTK surface, for the root view to go into
        StartupCover* cover = nullptr;     // may be none
        AtlasWindowPlacement* placement = nullptr;
        std::optional<std::filesystem::path> bundle;
        // Where the bundle belongs (named when something else stands there).
        std::optional<std::filesystem::path> bundleLocation;
        bool inspector = false;
        // Where the interface's web storage is kept across starts; none: it
        // is forgotten at quit.
        std::optional<std::filesystem::path> websiteData;
        // One line for standard error.
        std::function<void(const std::string&)> report;
        NotificationCenter* center = nullptr;  // default: the default centre
        MainLoop* loop = nullptr;              // default: MainLoop::main()
    };

    // Starts the interface; none when no engine can run here (no display).
    [[nodiscard]] static std::shared_ptr<ScriptInterface> start(Environment environment);

    ScriptInterface(Passkey, Environment environment);
    ~ScriptInterface() override;
    ScriptInterface(const ScriptInterface&) = delete;
    ScriptInterface& operator=(const ScriptInterface&) = delete;

    [[nodiscard]] const std::shared_ptr<WebKitScriptEngine>& engine() const { return engine_; }

    // ScriptEngineObserver
    void scriptViewLayout(ScriptView& view, std::optional<bridge::Rect> rect) override;
    void scriptViewUpdated(ScriptView& view) override;
    void scriptViewRemoved(ScriptView& view) override;
    void scriptProblem(const std::string& sentence) override;
    void scriptConsole(const std::string& line) override;

private:
    void coverChanged(const StartupCover& cover);

    Environment env_;
    std::shared_ptr<WebKitScriptEngine> engine_;
    ObserverToken coverObservation_;
    ScopedObservation settleObservation_;
    bool stallReported_ = false;
};

}  // namespace halvo
