/*
 * Starts the interface script and links it to the window. start checks its inputs, fills defaults,
 * and builds the engine with this object as its observer. It places the engine's widget in a GTK
 * window's script container, watches the cover and the atlas-settle notification, and preloads the
 * atlas view before starting the engine. The observer callbacks send atlas views to the placement
 * and engine messages to report. coverChanged turns a failed cover into one explanation.
 */
#include "App/Desktop/ScriptInterface.h"

#include "App/AtlasExplorer/HalvoConnectionAtlasManager.h"
#include "App/AtlasExplorer/HalvoConnectionAtlasView.h"
#include "Platform/AppKit/GtkWindowSurface.h"

#include <gtk/gtk.h>

namespace halvo {

std::shared_ptr<ScriptInterface> ScriptInterface::start(Environment environment) {
    // Without a host or a window there is nothing to run in, so start yields null.
    if (!environment.host || !environment.window) return nullptr;
    if (!environment.center) environment.center = &NotificationCenter::defaultCenter();
    if (!environment.loop) environment.loop = &MainLoop::main();
    auto interface = std::make_shared<ScriptInterface>(Passkey{}, std::move(environment));
    // environment was moved into the object, so setup reads the object's own copy.
    Environment& env = interface->env_;

    ScriptEngineOptions options;
    options.bundle = env.bundle;
    options.bundleLocation = env.bundleLocation;
    options.inspector = env.inspector;
    // With no root view, the module name defaults to "HalvoVPN".
    options.rootModule = env.root ? env.root->moduleName() : "HalvoVPN";
    options.websiteData = env.websiteData;
    // The interface's one file input takes OpenVPN profiles.
    options.fileChooser = FileChooserOptions{
        "Add an OpenVPN Profile", "_Add", {{"OpenVPN profiles (.ovpn, .conf)", {"*.ovpn", "*.conf"}}}};
    // The interface is passed as the engine's observer; a null engine makes start yield null.
    interface->engine_ = WebKitScriptEngine::make(*env.host, env.root, std::move(options), interface, *env.loop);
    if (!interface->engine_) return nullptr;

    // The root view fills the script container; the atlas goes over it.
    if (auto* gtk = dynamic_cast<GtkWindowSurface*>(env.surface)) {
        GtkWidget* container = gtk->scriptContainer();
        GtkWidget* root = interface->engine_->widget();
        gtk_container_add(GTK_CONTAINER(container), root);
        gtk_widget_show(root);
    }
    // Callbacks hold the interface weakly, so pending notifications do not keep it alive.
    std::weak_ptr<ScriptInterface> weak = interface;
    if (env.cover) {
        interface->coverObservation_ = env.cover->addObserver([weak](const StartupCover& cover) {
            if (auto self = weak.lock()) self->coverChanged(cover);
        });
    }
    // The atlas's first-frame cover goes when it settles: its opening opens.
    interface->settleObservation_ = ScopedObservation(
        *env.center, env.center->addObserver(kAtlasDidSettleNotification, nullptr, [weak](const Notification&) {
            // Once the atlas settles, placement input is refreshed, since the cover lifting
            // uncovers the atlas.
            if (auto self = weak.lock())
                if (self->env_.placement) self->env_.placement->refreshInput();
        }));
    // The atlas's page loads while the script starts, rather than after it
    // asked for the view.
    if (auto atlas = std::dynamic_pointer_cast<HalvoConnectionAtlasManager>(
            env.host->viewManager(HalvoConnectionAtlasManager::moduleName())))
        atlas->prepareView();
    // The engine starts last, after the observers and the atlas view are in place.
    interface->engine_->start();
    return interface;
}

ScriptInterface::ScriptInterface(Passkey, Environment environment) : env_(std::move(environment)) {}

ScriptInterface::~ScriptInterface() {
    if (env_.cover) env_.cover->removeObserver(coverObservation_);
}

void ScriptInterface::scriptViewLayout(ScriptView& view, std::optional<bridge::Rect> rect) {
    // Only atlas views are placed; every other view is ignored, as it is when there is no
    // placement.
    auto* atlas = dynamic_cast<HalvoConnectionAtlasView*>(&view);
    if (!atlas || !env_.placement) return;
    std::optional<Rect> placed;
    // A missing rect passes on as none.
    if (rect) placed = Rect{rect->x, rect->y, rect->width, rect->height};
    env_.placement->placeOver(atlas->shared_from_this(), env_.window, env_.surface, placed);
}

void ScriptInterface::scriptViewUpdated(ScriptView& view) {
    auto* atlas = dynamic_cast<HalvoConnectionAtlasView*>(&view);
    if (atlas && env_.placement) env_.placement->refreshInput(*atlas);
}

void ScriptInterface::scriptViewRemoved(ScriptView& view) {
    auto* atlas = dynamic_cast<HalvoConnectionAtlasView*>(&view);
    // Removal places the atlas with no rect.
    if (atlas && env_.placement) env_.placement->placeOver(atlas->shared_from_this(), env_.window, env_.surface, std::nullopt);
}

void ScriptInterface::scriptProblem(const std::string& sentence) {
    if (env_.report) env_.report(sentence);
}

void ScriptInterface::scriptConsole(const std::string& line) {
    if (env_.report) env_.report(line);
}

void ScriptInterface::coverChanged(const StartupCover& cover) {
    // Acts only on the first failure while the cover is still up.
    if (stallReported_ || !cover.startupFailed() || !cover.isCovering()) return;
    // The flag is set before the checks below, so a skipped report is never retried.
    stallReported_ = true;
    // A cause already told is not told again.
    if (engine_->problemReported()) return;
    std::string reason = engine_->stallReason();
    // If the content is ready while the cover still covers, only the atlas is missing, which picks
    // the first sentence.
    if (reason.empty())
        reason = cover.contentReady() ? "The interface is drawn, but the connection atlas never reported itself ready."
                                      : "The interface script has not drawn anything yet.";
    if (env_.report) env_.report(reason);
}

}  // namespace halvo
