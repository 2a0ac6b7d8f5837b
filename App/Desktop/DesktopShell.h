#pragma once

// DesktopShell: the desktop host's members that stand on its core
// (App/Connection/HalvoDesktopHost.h: the flags, the window reference, the
// action-handler slot and showWindow()):
//  - adopting the main window (size limits, title, colours, the menu-bar
//    item, the start-minimised preference);
//  - the preference record and launch at login;
//  - the menu-bar item: its nine looks, its menu, and menu choices;
//  - the desktop action table, invoke(action, JSON arguments), with the
//    atlas reads that drop answers overtaken by a stop, a source switch or a
//    window that went out of sight;
//  - closing the window to the menu bar and quitting, both after the VPN is
//    down (it is the main window's delegate).
//
// Main thread only, except that the answers of "traceAtlasRoute" and
// "probeLatency" come from the background queue.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "App/AtlasExplorer/AtlasDirectTraffic.h"
#include "App/AtlasExplorer/AtlasEgressRoute.h"
#include "App/Desktop/DesktopAtlasProbes.h"
#include "App/Desktop/DesktopVpnControl.h"
#include "App/Desktop/TrayPresentation.h"
#include "Platform/AppKit/Image.h"
#include "Platform/AppKit/Menu.h"
#include "Platform/AppKit/StatusBar.h"
#include "Platform/AppKit/Window.h"
#include "Platform/Foundation/Expected.h"
#include "Platform/Foundation/PlatformError.h"

namespace halvo {

class Application;
class AppService;
class HalvoDesktopHost;
class MainLoop;
class UserDefaults;

inline constexpr const char* kDesktopErrorDomain = "HalvoDesktop";
inline constexpr int kDesktopErrorCode = 1;
inline constexpr const char* kDesktopErrorMessage = "Desktop operation failed.";

// Where atlas traffic comes from.
enum class AtlasSource { vpn, direct };
[[nodiscard]] const char* toString(AtlasSource source);  // "vpn", "direct"

class DesktopShell : public WindowDelegate, public std::enable_shared_from_this<DesktopShell> {
public:
    // Window settings of the adopted window.
    static constexpr Size kMinimumContentSize{390, 680};
    static constexpr Size kMaximumContentSize{460, 900};
    static constexpr Size kDefaultContentSize{420, 740};
    static constexpr const char* kWindowTitle = "HalvoVPN";
    static constexpr Color kWindowBackground = Color::rgb255(13, 23, 28);
    static constexpr int kTraceLimit = 30;
    static constexpr std::size_t kTraceAddressLimit = 15;  // UTF-8 bytes

    // The single error every failed action answers.
    [[nodiscard]] static PlatformError failure() {
        return PlatformError{kDesktopErrorDomain, kDesktopErrorCode, kDesktopErrorMessage};
    }

    // The answer to invoke: exactly one of the two is set.
    using InvokeCompletion = std::function<void(std::optional<std::string> answer, std::optional<PlatformError> error)>;

    struct Environment {
        HalvoDesktopHost* core = nullptr;
        Application* application = nullptr;
        StatusBar* statusBar = nullptr;
        UserDefaults* defaults = nullptr;
        AppService* loginItem = nullptr;
        MainLoop* loop = nullptr;
        std::shared_ptr<DesktopVpnControl> vpn;
        std::shared_ptr<DesktopAtlasProbes> probes;
        std::unique_ptr<AtlasEgressRoute> atlasEgress;
        std::unique_ptr<AtlasDirectTraffic> atlasDirect;
        // The icon template, asked for once, at the first menu rendering.
        std::function<std::shared_ptr<const Image>()> trayTemplate;
    };

    // Every field must be set.
    [[nodiscard]] static std::shared_ptr<DesktopShell> make(Environment environment);

    // The process's shell over HalvoDesktopHost::shared(), the application,
    // the system status bar, the standard defaults, the login item, the
    // process's VPN host and the real atlas tools; made on first use (main
    // thread) and never released.
    [[nodiscard]] static DesktopShell& shared();
    // Installs `shell` as shared (nullptr: the process's own again).
    static void setSharedForTesting(std::shared_ptr<DesktopShell> shell);

    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    [[nodiscard]] HalvoDesktopHost& core() const { return *env_.core; }

    // ---- window installation ---------------------------------------------
    // Adopts `window` (none: nothing happens); the first install also makes
    // the menu-bar item and shows or hides the window by "startMinimized".
    void install(const std::shared_ptr<Window>& window);

    // ---- preferences and autostart ---------------------------------------
    [[nodiscard]] nlohmann::json preferences() const;
    [[nodiscard]] nlohmann::json autostartStatus() const;
    [[nodiscard]] Expected<nlohmann::json, PlatformError> setAutostart(bool enabled);

    // ---- action table ----------------------------------------------------
    // Runs `action` with the JSON argument text; `completion` is called
    // exactly once: before returning for every failure and every action
    // answered at once, later for the atlas read, the trace and the latency.
    void invoke(std::string_view action, std::string_view json, InvokeCompletion completion);

    // ---- menu-bar item ---------------------------------------------------
    [[nodiscard]] const std::shared_ptr<StatusItem>& statusItem() const { return statusItem_; }
    [[nodiscard]] const nlohmann::json& tray() const { return tray_; }
    // One image per look, made at the first use and kept.
    [[nodiscard]] const std::map<TrayPresentation, std::shared_ptr<Image>>& trayImages();
    // Rebuilds the menu from the tray record and, when the item exists,
    // gives it the menu, the look's image, tooltip and accessibility label.
    void renderMenu();
    // A person chose `item` of the menu.
    void menuAction(MenuItem& item);

    // ---- close and quit --------------------------------------------------
    // The close button: answers whether the window may close now.
    bool windowShouldClose(Window& window) override;
    // The quit flow: `completion` receives whether the application may
    // terminate (only after a successful disconnect).
    void quit(std::function<void(bool)> completion);

    // ---- atlas -----------------------------------------------------------
    [[nodiscard]] std::optional<AtlasSource> atlasSource() const { return atlasSource_; }
    [[nodiscard]] AtlasEgressRoute& atlasEgress() const { return *env_.atlasEgress; }
    [[nodiscard]] AtlasDirectTraffic& atlasDirect() const { return *env_.atlasDirect; }
    // Ends atlas recording: every read in flight will answer "null".
    void stopAtlasTraffic();

private:
    explicit DesktopShell(Environment environment) : env_(std::move(environment)) {}

    void answer(const InvokeCompletion& completion, const nlohmann::json& value);
    void readAtlasTraffic(AtlasSource source, bool trace, InvokeCompletion completion);
    [[nodiscard]] bool canReadAtlas(AtlasSource source) const;
    void traceAtlasRoute(const nlohmann::json& arguments, InvokeCompletion completion);
    void probeLatency(const nlohmann::json& arguments, InvokeCompletion completion);
    void stopVPNForClose(std::function<void(bool)> completion);
    // Hides the window to the menu-bar item, or, while nothing shows that
    // item, miniaturises it to the task bar.
    void putAway(Window& window);
    // The menu-bar item went out of sight: a hidden window is put in the
    // task bar.
    void keepWindowReachable();
    void watchWindow(const std::shared_ptr<Window>& window);

    // Removes the observation from the bar when the shell goes.
    class ScopedShownObservation {
    public:
        ScopedShownObservation() = default;
        ScopedShownObservation(StatusBar& bar, ObserverToken token) : bar_(&bar), token_(token) {}
        ScopedShownObservation(const ScopedShownObservation&) = delete;
        ScopedShownObservation& operator=(ScopedShownObservation&& other) noexcept {
            std::swap(bar_, other.bar_);
            std::swap(token_, other.token_);
            return *this;
        }
        ~ScopedShownObservation() {
            if (bar_) bar_->removeShownObserver(token_);
        }

    private:
        StatusBar* bar_ = nullptr;
        ObserverToken token_{};
    };

    Environment env_;
    std::shared_ptr<StatusItem> statusItem_;
    std::optional<std::map<TrayPresentation, std::shared_ptr<Image>>> trayImages_;
    nlohmann::json tray_ = nlohmann::json::object();
    std::optional<AtlasSource> atlasSource_;
    ScopedShownObservation trayShownObservation_;
    std::weak_ptr<Window> watchedWindow_;
    ObserverToken windowObservation_{};
};

}  // namespace halvo
