#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/AttributedString.h"
#include "Platform/AppKit/Image.h"
#include "Platform/AppKit/Menu.h"
#include "Platform/AppKit/ObserverList.h"
#include "Platform/AppKit/Window.h"

namespace halvo {

class Application;

// The answer to a termination request.
enum class TerminateReply {
    now,     // terminate at once
    cancel,  // keep running
    later,   // the answer follows through replyToApplicationShouldTerminate
};

// The application's delegate; held weakly.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching(Application& app) {}
    virtual void applicationDidBecomeActive(Application& app) {}
    virtual void applicationDidResignActive(Application& app) {}
    // Asked when the last visible window closed; true ends the application.
    virtual bool applicationShouldTerminateAfterLastWindowClosed(Application& app) { return false; }
    // A person reopened the application (a click on its Dock icon).
    virtual bool applicationShouldHandleReopen(Application& app, bool hasVisibleWindows) { return true; }
    virtual TerminateReply applicationShouldTerminate(Application& app) { return TerminateReply::now; }
    virtual void applicationWillTerminate(Application& app) {}
};

// The standard About panel as shown.
struct AboutPanel {
    std::string applicationName;
    std::string version;       // the short version text
    std::string buildVersion;  // the build number text
    bool hasIcon = false;
    AttributedString credits;
};

struct AboutPanelOptions {
    std::optional<AttributedString> credits;
};

// What changed on the application, for observers that show it.
enum class ApplicationChange {
    launched,
    active,
    iconImage,
    aboutPanel,
    mainMenu,              // a new main menu, or a change inside it
    terminationDeferred,   // a termination request waits for a later reply
    terminationCancelled,  // a termination request was refused
    terminated,            // the application ends; the process should exit
};
[[nodiscard]] const char* toString(ApplicationChange change);

// The headless application: activation, reopening, termination with a
// deferred answer, the About panel and the windows it holds. Main thread.
class Application {
public:
    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The process's application: the installed one, else one made on first
    // use and never destroyed.
    static Application& shared();
    // Installs `app` as shared (nullptr restores the default); returns the
    // one installed before.
    static Application* setSharedForTesting(Application* app);

    [[nodiscard]] std::shared_ptr<ApplicationDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }

    // Tells the delegate that launching finished; only the first call counts.
    void finishLaunching();
    [[nodiscard]] bool isLaunched() const { return launched_; }

    [[nodiscard]] bool isActive() const { return active_; }
    void activate(bool ignoringOtherApps = true);
    void deactivate();
    // A person reopened the application: it becomes active, then the
    // delegate is asked with whether any window is visible.
    void reopen();

    // Asks the delegate whether to terminate. A request while an earlier one
    // waits for its later reply, or after termination, is ignored.
    void terminate();
    // The later reply to a deferred request; ignored when none waits. A reply
    // given while the delegate is still deciding is kept and applied when it
    // answers `later`.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    [[nodiscard]] bool isTerminationPending() const { return pending_; }
    [[nodiscard]] bool isTerminated() const { return terminated_; }

    [[nodiscard]] std::shared_ptr<Image> applicationIconImage() const { return icon_; }
    void setApplicationIconImage(std::shared_ptr<Image> image);

    // Shows the standard About panel: name and versions from the main
    // bundle's information dictionary, the icon, and the given credits.
    void orderFrontStandardAboutPanel(const AboutPanelOptions& options = {});
    [[nodiscard]] const std::optional<AboutPanel>& aboutPanel() const { return aboutPanel_; }
    void closeAboutPanel();

    // The menu bar's application menus; items of its submenus are reached
    // through the items' submenu.
    [[nodiscard]] const std::shared_ptr<Menu>& mainMenu() const { return mainMenu_; }
    void setMainMenu(std::shared_ptr<Menu> menu);

    // Windows the application holds (weakly).
    void addWindow(const std::shared_ptr<Window>& window);
    [[nodiscard]] std::vector<std::shared_ptr<Window>> windows() const;
    [[nodiscard]] std::shared_ptr<Window> windowWithIdentifier(const std::string& identifier) const;
    [[nodiscard]] std::shared_ptr<Window> keyWindow() const;
    [[nodiscard]] bool hasVisibleWindows() const;

    [[nodiscard]] ObserverToken addObserver(std::function<void(Application&, ApplicationChange)> callback) {
        return observers_.add(std::move(callback));
    }
    void removeObserver(ObserverToken token) { observers_.remove(token); }
    // Every change of every window the application holds.
    [[nodiscard]] ObserverToken addWindowObserver(std::function<void(Window&, WindowChange)> callback) {
        return windowObservers_.add(std::move(callback));
    }
    void removeWindowObserver(ObserverToken token) { windowObservers_.remove(token); }

private:
    friend class Window;
    void windowChanged(Window& window, WindowChange change) { windowObservers_.notify(window, change); }
    void windowBecameKey(Window& window);
    void windowClosed(Window& window);
    void finishTermination();
    void changed(ApplicationChange change) { observers_.notify(*this, change); }

    std::weak_ptr<ApplicationDelegate> delegate_;
    bool launched_ = false;
    bool active_ = false;
    bool deciding_ = false;  // inside applicationShouldTerminate
    std::optional<bool> earlyReply_;
    bool pending_ = false;
    bool terminated_ = false;
    std::shared_ptr<Image> icon_;
    std::optional<AboutPanel> aboutPanel_;
    std::shared_ptr<Menu> mainMenu_;
    ObserverToken mainMenuObservation_;
    std::vector<std::weak_ptr<Window>> windows_;
    ObserverList<Application&, ApplicationChange> observers_;
    ObserverList<Window&, WindowChange> windowObservers_;
};

}  // namespace halvo
