#pragma once

// ConsoleScreen: what a person would see of the headless application,
// printed as JSON lines whenever it changes:
//   {"ui": "window", "window": {...}}           each window of the application
//   {"ui": "cover", "cover": {...}}             the startup cover
//   {"ui": "statusItem", "statusItem": {...}}   the menu-bar item: title,
//        tooltip, accessibility label, image and menu (titles, enabled,
//        identifiers); "removed": true once it left the menu bar
//   {"ui": "aboutPanel", "aboutPanel": {...}}   the About panel shown (null: closed)
//   {"ui": "application", "application": {"active", "terminationPending",
//        "terminated"}}
//   {"ui": "trayIcons", "image": <accessibility description>, "files": [...]}
//        with a tray-icon folder: the menu-bar item's image as the menu bar
//        shows it, written as StatusItem.png and StatusItem@2x.png each time
//        it changes, and at the first time every look as <look>.png and
//        <look>@2x.png
//   {"ui": "atlasSnapshot", "file": <path>}    the atlas as drawn, written
//        beside the tray icons (ConsoleAtlasSnapshots.h)
// Changes are gathered and printed one main-loop step after the first of
// them, so the steps of one action (a window's title, size, colour, ...)
// come out as one line per object; a value that is back where it was by
// then prints nothing. The descriptions are those of
// Platform/AppKit/JsonDescription.h.
//
// Main loop only.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/Image.h"
#include "Platform/AppKit/StatusBar.h"
#include "Platform/Runtime/MainLoop.h"

namespace halvo {

class StartupCover;

class ConsoleScreen : public std::enable_shared_from_this<ConsoleScreen> {
public:
    using Print = std::function<void(const nlohmann::ordered_json& line)>;
    // Every look of the menu-bar item: (name, image).
    using TrayLooks = std::function<std::vector<std::pair<std::string, std::shared_ptr<Image>>>()>;

    struct Environment {
        MainLoop* loop = nullptr;
        Application* application = nullptr;
        StatusBar* statusBar = nullptr;
        Print print;
        std::optional<std::filesystem::path> trayIconFolder;
        TrayLooks trayLooks;
    };

    // Every member but the tray-icon folder and looks must be set.
    [[nodiscard]] static std::shared_ptr<ConsoleScreen> make(Environment environment);
    ~ConsoleScreen();
    ConsoleScreen(const ConsoleScreen&) = delete;
    ConsoleScreen& operator=(const ConsoleScreen&) = delete;

    // Starts watching the application, its windows and the status bar.
    void attach();
    // Also watches `cover`, which must outlive the screen or be released
    // with watchCover(nullptr).
    void watchCover(StartupCover* cover);

    // Prints at once whatever changed since the last print.
    void flush();

private:
    struct Passkey {};

public:
    ConsoleScreen(Passkey, Environment environment) : env_(std::move(environment)) {}

private:
    void changed();
    void printIfChanged(const char* kind, const void* object, nlohmann::json description);
    void writeTrayIcons(const StatusItem& item);
    [[nodiscard]] nlohmann::json applicationDescription() const;

    Environment env_;
    bool attached_ = false;
    bool flushScheduled_ = false;
    ObserverToken applicationObservation_;
    ObserverToken windowObservation_;
    ObserverToken statusBarObservation_;
    StartupCover* cover_ = nullptr;
    ObserverToken coverObservation_;
    // What was printed last, per kind and object.
    std::map<std::pair<std::string, const void*>, nlohmann::json> printed_;
    std::vector<nlohmann::json> removedItems_;
    const Image* trayImageWritten_ = nullptr;
    bool looksWritten_ = false;
    bool finished_ = false;
};

}  // namespace halvo
