#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/AppKit/Color.h"
#include "Platform/AppKit/Geometry.h"
#include "Platform/AppKit/Image.h"
#include "Platform/AppKit/ObserverList.h"
#include "Platform/AppKit/Window.h"
#include "Platform/AppKit/WindowSurface.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Runtime/MainLoop.h"

namespace halvo {

// The cover over the main window's content while the application starts: it
// hides the script's root view until the script has drawn its content
// ("RCTContentDidAppearNotification") and the connection atlas has settled
// ("HalvoAtlasDidSettle"), in either order, from any object. Each flag only
// goes from false to true; once both are set the cover is lifted for good.
//
// If the cover is still up 30 s (main-loop clock) after it was first on
// screen, it shows the failure text under the icon until it lifts. The wait
// starts when the window the cover sits in is first visible, not when the
// cover is made: a start minimised to the menu bar has shown nothing that
// could have failed yet.
//
// Main thread: the two notifications are posted from the main loop.
class StartupCover {
public:
    enum class State { covering, failed, lifted };

    static constexpr const char* kContentDidAppearNotification = "RCTContentDidAppearNotification";
    static constexpr const char* kAtlasDidSettleNotification = "HalvoAtlasDidSettle";
    static constexpr std::string_view kFailureText = "HalvoVPN could not start. Quit and try again.";
    static constexpr std::chrono::seconds kFailureTimeout{30};
    static constexpr Color kBackground = Color::sRGB(7 / 255.0, 20 / 255.0, 21 / 255.0);
    static constexpr Color kFailureTextColor = Color::sRGB(1, 1, 1);
    static constexpr Size kIconSize{92, 92};
    static constexpr double kStackSpacing = 16;

    // `icon` may be none: the cover then shows no icon.
    StartupCover(std::shared_ptr<Image> icon, NotificationCenter& center = NotificationCenter::defaultCenter(),
                 MainLoop& loop = MainLoop::main());
    ~StartupCover();
    StartupCover(const StartupCover&) = delete;
    StartupCover& operator=(const StartupCover&) = delete;

    // The window the cover sits in (held weakly). The failure wait starts now
    // if it is visible, else the first time it becomes visible.
    void attach(const std::shared_ptr<Window>& window);

    [[nodiscard]] State state() const;
    [[nodiscard]] bool isCovering() const { return !(contentReady_ && atlasReady_); }
    [[nodiscard]] bool contentReady() const { return contentReady_; }
    [[nodiscard]] bool atlasReady() const { return atlasReady_; }
    [[nodiscard]] bool startupFailed() const { return startupFailed_; }
    [[nodiscard]] bool isWaiting() const { return timer_.isPending(); }
    [[nodiscard]] const std::shared_ptr<Image>& icon() const { return icon_; }

    // What a person sees: {"covering": false} once lifted; else
    // {"covering": true, "icon": bool, "failed": bool, "text"?: failure text}.
    [[nodiscard]] nlohmann::json jsonDescription() const;
    // What a window surface draws: the background, the icon and, once
    // failed, the text; none once lifted.
    [[nodiscard]] std::optional<CoverPicture> picture() const;

    // Called after every change of state().
    [[nodiscard]] ObserverToken addObserver(std::function<void(const StartupCover&)> callback) {
        return observers_.add(std::move(callback));
    }
    void removeObserver(ObserverToken token) { observers_.remove(token); }

private:
    void markContentReady();
    void markAtlasReady();
    void coverMaybeShown();
    void lifted();
    void detachWindow();

    std::shared_ptr<Image> icon_;
    NotificationCenter& center_;
    MainLoop& loop_;
    bool contentReady_ = false;
    bool atlasReady_ = false;
    bool startupFailed_ = false;
    bool waitStarted_ = false;
    WorkItem timer_;
    std::weak_ptr<Window> window_;
    ObserverToken windowObservation_;
    ScopedObservation contentObservation_;
    ScopedObservation atlasObservation_;
    ObserverList<const StartupCover&> observers_;
};

}  // namespace halvo
