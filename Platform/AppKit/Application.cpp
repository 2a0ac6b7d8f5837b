/*
 * Keeps the process-wide application's state and reports each change to observers. `changed`
 * forwards to the observer list, and the delegate is held weakly, so it is looked up again on
 * every use. Termination works as a small state machine. `deciding_` marks the call into the
 * delegate, `pending_` a deferred answer, and `earlyReply_` a reply that came in while the
 * delegate was still deciding. Windows are held weakly and each gets a pointer back to this
 * object. That back pointer lets window events reach `windowBecameKey` and `windowClosed`.
 */
#include "Platform/AppKit/Application.h"

#include <algorithm>

#include "Platform/Foundation/Bundle.h"

namespace halvo {

namespace {

// Set only by `setSharedForTesting`; the destructor clears it when the installed instance itself
// is destroyed.
Application* installedApplication = nullptr;

}  // namespace

const char* toString(ApplicationChange change) {
    switch (change) {
        case ApplicationChange::launched: return "launched";
        case ApplicationChange::active: return "active";
        case ApplicationChange::iconImage: return "iconImage";
        case ApplicationChange::aboutPanel: return "aboutPanel";
        case ApplicationChange::mainMenu: return "mainMenu";
        case ApplicationChange::terminationDeferred: return "terminationDeferred";
        case ApplicationChange::terminationCancelled: return "terminationCancelled";
        case ApplicationChange::terminated: return "terminated";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

Application::Application() = default;

// Unsubscribes from the menu and clears the back pointer of every live window that still points
// here, so no window is left holding this object once it is destroyed.
Application::~Application() {
    if (mainMenu_) mainMenu_->removeObserver(mainMenuObservation_);
    for (auto& weak : windows_)
        if (auto window = weak.lock(); window && window->application_ == this) window->application_ = nullptr;
    if (installedApplication == this) installedApplication = nullptr;
}

Application& Application::shared() {
    if (installedApplication) return *installedApplication;
    // Allocated and never deleted, so it is still valid during static destruction.
    static auto* fallback = new Application;  // lives as long as the process
    return *fallback;
}

// Returns the previous instance so a test can put it back afterwards.
Application* Application::setSharedForTesting(Application* app) {
    Application* previous = installedApplication;
    installedApplication = app;
    return previous;
}

void Application::finishLaunching() {
    if (launched_) return;
    launched_ = true;
    if (auto d = delegate()) d->applicationDidFinishLaunching(*this);
    changed(ApplicationChange::launched);
}

void Application::activate(bool /*ignoringOtherApps*/) {
    // Observers hear about activation before the delegate does, the reverse of the order used by
    // `finishLaunching`.
    if (active_ || terminated_) return;
    active_ = true;
    changed(ApplicationChange::active);
    if (auto d = delegate()) d->applicationDidBecomeActive(*this);
}

void Application::deactivate() {
    if (!active_) return;
    active_ = false;
    // Giving up activation clears key status on every window before anyone is notified.
    for (auto& window : windows())
        if (window->isKeyWindow()) window->setKey(false);
    changed(ApplicationChange::active);
    if (auto d = delegate()) d->applicationDidResignActive(*this);
}

void Application::reopen() {
    if (terminated_) return;
    activate();
    // The delegate's answer is discarded; reopening always activates.
    if (auto d = delegate()) (void)d->applicationShouldHandleReopen(*this, hasVisibleWindows());
}

void Application::terminate() {
    // `deciding_` blocks a nested `terminate` made from inside `applicationShouldTerminate`, and
    // `pending_` blocks a second request while a deferred one waits.
    if (terminated_ || pending_ || deciding_) return;
    TerminateReply reply = TerminateReply::now;
    if (auto d = delegate()) {
        deciding_ = true;
        // Drops a reply left over from an earlier request whose delegate answered `now` or
        // `cancel`.
        earlyReply_.reset();
        reply = d->applicationShouldTerminate(*this);
        deciding_ = false;
    }
    switch (reply) {
        case TerminateReply::now:
            finishTermination();
            return;
        case TerminateReply::cancel:
            changed(ApplicationChange::terminationCancelled);
            return;
        case TerminateReply::later:
            // For example, the delegate calls `replyToApplicationShouldTerminate(true)` and then
            // returns `later`. The reply was stored in `earlyReply_`, so termination finishes here
            // and `terminationDeferred` is never reported.
            if (earlyReply_) {
                // The delegate's flow finished before it could answer "later".
                const bool yes = *earlyReply_;
                earlyReply_.reset();
                yes ? finishTermination() : changed(ApplicationChange::terminationCancelled);
                return;
            }
            pending_ = true;
            changed(ApplicationChange::terminationDeferred);
            return;
    }
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
    // While the delegate is deciding there is no pending request yet, so the answer is kept for
    // `terminate` to apply.
    if (deciding_) {
        earlyReply_ = shouldTerminate;
        return;
    }
    if (!pending_) return;
    pending_ = false;
    if (shouldTerminate) {
        finishTermination();
    } else {
        changed(ApplicationChange::terminationCancelled);
    }
}

void Application::finishTermination() {
    if (terminated_) return;
    // The delegate is told before `terminated_` is set and before observers are notified.
    if (auto d = delegate()) d->applicationWillTerminate(*this);
    terminated_ = true;
    changed(ApplicationChange::terminated);
}

void Application::setApplicationIconImage(std::shared_ptr<Image> image) {
    icon_ = std::move(image);
    changed(ApplicationChange::iconImage);
}

void Application::orderFrontStandardAboutPanel(const AboutPanelOptions& options) {
    const Bundle& bundle = Bundle::main();
    AboutPanel panel;
    // Without a `CFBundleName` entry, the bundle folder's stem is used, so "Example.app" gives
    // "Example".
    panel.applicationName = bundle.stringForInfoKey("CFBundleName").value_or(bundle.bundlePath().stem().string());
    panel.version = bundle.stringForInfoKey("CFBundleShortVersionString").value_or("");
    panel.buildVersion = bundle.stringForInfoKey("CFBundleVersion").value_or("");
    panel.hasIcon = icon_ != nullptr;
    // The panel is built fresh each time, so leaving out credits clears any shown before.
    if (options.credits) panel.credits = *options.credits;
    aboutPanel_ = std::move(panel);
    // Activating can notify `active` before the `aboutPanel` change is sent.
    activate();
    changed(ApplicationChange::aboutPanel);
}

void Application::closeAboutPanel() {
    if (!aboutPanel_) return;
    aboutPanel_.reset();
    changed(ApplicationChange::aboutPanel);
}

// Setting the same menu again does nothing; otherwise the old menu's subscription is dropped and
// changes inside the new menu are reported as `mainMenu`.
void Application::setMainMenu(std::shared_ptr<Menu> menu) {
    if (menu == mainMenu_) return;
    if (mainMenu_) mainMenu_->removeObserver(mainMenuObservation_);
    mainMenu_ = std::move(menu);
    // Reset so a null menu leaves no stale token behind.
    mainMenuObservation_ = {};
    if (mainMenu_)
        mainMenuObservation_ = mainMenu_->addObserver([this](const Menu&) { changed(ApplicationChange::mainMenu); });
    changed(ApplicationChange::mainMenu);
}

void Application::addWindow(const std::shared_ptr<Window>& window) {
    if (!window) return;
    // Expired entries are pruned first so the duplicate check and the list stay small.
    windows_.erase(std::remove_if(windows_.begin(), windows_.end(), [](const auto& w) { return w.expired(); }),
                   windows_.end());
    for (const auto& weak : windows_)
        if (weak.lock() == window) return;
    windows_.push_back(window);
    window->application_ = this;
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
    std::vector<std::shared_ptr<Window>> out;
    for (const auto& weak : windows_)
        if (auto window = weak.lock(); window && !window->isReleased()) out.push_back(std::move(window));
    return out;
}

std::shared_ptr<Window> Application::windowWithIdentifier(const std::string& identifier) const {
    for (auto& window : windows())
        if (window->identifier() == identifier) return window;
    return nullptr;
}

std::shared_ptr<Window> Application::keyWindow() const {
    for (auto& window : windows())
        if (window->isKeyWindow()) return window;
    return nullptr;
}

bool Application::hasVisibleWindows() const {
    const auto all = windows();
    return std::any_of(all.begin(), all.end(), [](const auto& w) { return w->isVisible(); });
}

void Application::windowBecameKey(Window& window) {
    // Keeps at most one key window at a time.
    for (auto& other : windows())
        if (other.get() != &window && other->isKeyWindow()) other->setKey(false);
}

void Application::windowClosed(Window& /*window*/) {
    // Termination is asked for only after the last visible window is gone; by default the delegate
    // answers false.
    if (terminated_ || hasVisibleWindows()) return;
    auto d = delegate();
    if (d && d->applicationShouldTerminateAfterLastWindowClosed(*this)) terminate();
}

}  // namespace halvo
