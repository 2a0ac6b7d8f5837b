#pragma once

// HalvoVPNApp: the application value. Launching it installs the delegate and
// the application menu, opens the one window scene "main" (420 × 740,
// "HalvoVPN") with the startup cover over the script's root view "HalvoVPN",
// and on the next main-loop turn hands that window to the desktop shell,
// which shows it, or keeps it hidden for a start minimised to the menu bar.
// The window opens hidden so that only the shell decides, and the cover's
// failure wait starts only once it is really on screen.
//
// The window is seen through a surface (Platform/AppKit/WindowSurface.h):
// a GTK window on a display, or the in-memory one without. The cover is
// drawn in it over the script's root container while it covers.
//
// The application menu holds "About HalvoVPN", "Show HalvoVPN" (Command-0)
// and "Quit HalvoVPN" (Command-Q). Main thread.

#include <functional>
#include <memory>
#include <optional>

#include "App/Desktop/AppDelegate.h"
#include "App/Desktop/StartupCover.h"
#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/AttributedString.h"
#include "Platform/AppKit/Menu.h"
#include "Platform/AppKit/Window.h"
#include "Platform/AppKit/WindowSurface.h"
#include "Platform/ScriptHost/ScriptRootView.h"

namespace halvo {

class DesktopShell;

class HalvoVPNApp {
public:
    static constexpr const char* kSceneIdentifier = "main";
    static constexpr const char* kWindowTitle = "HalvoVPN";
    static constexpr Size kDefaultContentSize{420, 740};
    static constexpr const char* kRootModuleName = "HalvoVPN";
    static constexpr const char* kDataSetLink = "http://maxmind.com/";
    static constexpr const char* kMapDataLink = "https://www.naturalearthdata.com/";

    struct Environment {
        Application* application = nullptr;               // default: Application::shared()
        DesktopShell* shell = nullptr;                    // default: DesktopShell::shared(), asked when used
        NotificationCenter* notificationCenter = nullptr; // default: the default centre
        MainLoop* loop = nullptr;                         // default: MainLoop::main()
        std::function<std::shared_ptr<Image>()> icon;     // the cover's icon; default: sharedApplicationIcon()
        // Where the window is seen; default: makeInMemoryWindowSurface.
        std::function<std::unique_ptr<WindowSurface>(std::shared_ptr<Window>)> makeSurface;
    };

    explicit HalvoVPNApp(std::shared_ptr<AppDelegate> delegate) : HalvoVPNApp(std::move(delegate), Environment{}) {}
    HalvoVPNApp(std::shared_ptr<AppDelegate> delegate, Environment environment);
    ~HalvoVPNApp();
    HalvoVPNApp(const HalvoVPNApp&) = delete;
    HalvoVPNApp& operator=(const HalvoVPNApp&) = delete;

    // Starts the application as described above; only the first call counts.
    void launch();

    [[nodiscard]] const std::shared_ptr<AppDelegate>& delegate() const { return delegate_; }
    [[nodiscard]] const std::shared_ptr<Window>& window() const { return window_; }
    [[nodiscard]] StartupCover* cover() { return cover_ ? &*cover_ : nullptr; }
    [[nodiscard]] const std::shared_ptr<ScriptRootView>& rootView() const { return rootView_; }
    [[nodiscard]] WindowSurface* surface() const { return surface_.get(); }

    // The application menu bar: one "HalvoVPN" menu with the commands above.
    [[nodiscard]] std::shared_ptr<Menu> makeMainMenu();
    // Credits the data the bundle carries: MaxMind's GeoLite acknowledgement
    // with its copyright, and the Natural Earth map outlines; the first piece
    // in the small system font, the two data sets as links.
    [[nodiscard]] static AttributedString aboutCredits();
    static void showAboutPanel(Application& application);

private:
    std::shared_ptr<AppDelegate> delegate_;
    Environment env_;
    bool launched_ = false;
    std::shared_ptr<Window> window_;
    std::optional<StartupCover> cover_;
    ObserverToken coverObservation_;
    std::unique_ptr<WindowSurface> surface_;
    std::shared_ptr<ScriptRootView> rootView_;
};

}  // namespace halvo
