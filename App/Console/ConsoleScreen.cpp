/*
 * Mirrors the application's visible state onto the console as JSON lines, printing each thing only
 * when its description changes. attach subscribes to application, window and status bar changes,
 * and watchCover subscribes to a startup cover. Every change calls changed, which posts one flush
 * at a time to the loop. flush compares each description against printed_, which is keyed by kind
 * and object address. Removed status items are described at once and printed on the next flush,
 * and once the application is terminated, no later flush prints.
 */
#include "App/Console/ConsoleScreen.h"

#include <system_error>

#include "App/Desktop/StartupCover.h"
#include "Platform/AppKit/JsonDescription.h"
#include "Platform/AppKit/Png.h"
#include "Platform/Foundation/AtomicFile.h"

namespace halvo {

std::shared_ptr<ConsoleScreen> ConsoleScreen::make(Environment environment) {
    return std::make_shared<ConsoleScreen>(Passkey{}, std::move(environment));
}

ConsoleScreen::~ConsoleScreen() {
    // Observers are removed only if attach ran; watchCover(nullptr) drops the cover observer.
    if (!attached_) return;
    env_.application->removeObserver(applicationObservation_);
    env_.application->removeWindowObserver(windowObservation_);
    env_.statusBar->removeObserver(statusBarObservation_);
    watchCover(nullptr);
}

void ConsoleScreen::attach() {
    if (attached_) return;
    attached_ = true;
    std::weak_ptr<ConsoleScreen> weakSelf = weak_from_this();
    applicationObservation_ = env_.application->addObserver([weakSelf](Application&, ApplicationChange change) {
        auto self = weakSelf.lock();
        if (!self) return;
        // The process ends right after this: nothing later would print.
        if (change == ApplicationChange::terminated) self->flush();
        else self->changed();
    });
    windowObservation_ = env_.application->addWindowObserver([weakSelf](Window&, WindowChange) {
        if (auto self = weakSelf.lock()) self->changed();
    });
    statusBarObservation_ = env_.statusBar->addObserver([weakSelf](StatusItem& item, StatusItemChange change) {
        auto self = weakSelf.lock();
        if (!self) return;
        if (change == StatusItemChange::removed) {
            // The item may go away before the next flush: describe it now.
            auto description = jsonDescription(item);
            description["removed"] = true;
            self->removedItems_.push_back(std::move(description));
            // Forgetting the entry means a new item at the same address is printed fresh rather
            // than compared with the old description.
            self->printed_.erase({"statusItem", &item});
        }
        self->changed();
    });
}

void ConsoleScreen::watchCover(StartupCover* cover) {
    // Replacing the cover removes the old observer first; passing null does only that.
    if (cover_) cover_->removeObserver(coverObservation_);
    cover_ = cover;
    if (!cover_) return;
    std::weak_ptr<ConsoleScreen> weakSelf = weak_from_this();
    coverObservation_ = cover_->addObserver([weakSelf](const StartupCover&) {
        if (auto self = weakSelf.lock()) self->changed();
    });
    // A new cover is printed on the next flush even if it never notifies.
    changed();
}

void ConsoleScreen::changed() {
    // flushScheduled_ stays set until the posted flush runs, so many changes before then produce a
    // single flush.
    if (flushScheduled_) return;
    flushScheduled_ = true;
    std::weak_ptr<ConsoleScreen> weakSelf = weak_from_this();
    env_.loop->post([weakSelf] {
        if (auto self = weakSelf.lock()) self->flush();
    });
}

void ConsoleScreen::printIfChanged(const char* kind, const void* object, nlohmann::json description) {
    // A new key starts as null, so a first description prints unless it is null itself.
    auto& last = printed_[{kind, object}];
    if (last == description) return;
    last = description;
    env_.print(nlohmann::ordered_json{{"ui", kind}, {kind, std::move(description)}});
}

nlohmann::json ConsoleScreen::applicationDescription() const {
    const Application& app = *env_.application;
    nlohmann::json out = {
        {"active", app.isActive()},
        {"terminationPending", app.isTerminationPending()},
        {"terminated", app.isTerminated()},
    };
    return out;
}

void ConsoleScreen::flush() {
    // Cleared first, so a change during this flush schedules another one.
    flushScheduled_ = false;
    if (finished_) return;
    for (const auto& window : env_.application->windows()) printIfChanged("window", window.get(), jsonDescription(*window));
    if (cover_) printIfChanged("cover", cover_, cover_->jsonDescription());
    for (const auto& item : env_.statusBar->items()) {
        if (item->isRemoved()) continue;
        printIfChanged("statusItem", item.get(), jsonDescription(*item));
        if (env_.trayIconFolder) writeTrayIcons(*item);
    }
    // Removed items are printed without comparison, after the live ones.
    for (auto& removed : removedItems_)
        env_.print(nlohmann::ordered_json{{"ui", "statusItem"}, {"statusItem", std::move(removed)}});
    removedItems_.clear();
    const auto& about = env_.application->aboutPanel();
    // The about panel is keyed by the application's address under its own kind, so it does not
    // clash with the application entry. With no panel, the description is null and prints nothing
    // until a panel appears.
    printIfChanged("aboutPanel", env_.application, about ? jsonDescription(*about) : nlohmann::json());
    printIfChanged("application", env_.application, applicationDescription());
    // The terminated application is the last thing shown.
    finished_ = env_.application->isTerminated();
}

void ConsoleScreen::writeTrayIcons(const StatusItem& item) {
    const auto& image = item.button().image();
    // Icons are written only when the image object changes, compared by address, so setting the
    // same image again writes nothing.
    if (!image || image.get() == trayImageWritten_) return;
    trayImageWritten_ = image.get();

    const auto& folder = *env_.trayIconFolder;
    nlohmann::json files = nlohmann::json::array();
    std::string failure;
    auto write = [&](const std::string& name, const Image& picture) {
        for (const auto& [suffix, scale] : {std::pair{"", 1.0}, std::pair{"@2x", 2.0}}) {
            const std::string file = name + suffix + ".png";
            // As the menu bar shows it: a template takes the bar's colour.
            if (auto error = writePng(folder / file, env_.statusBar->renderButtonImage(picture, scale))) {
                // Only the first failure is kept; the files that did succeed are still listed.
                if (failure.empty()) failure = "could not write " + (folder / file).string() + ": " + error.message();
            } else {
                files.push_back(file);
            }
        }
    };
    // If the folder cannot be made, no icons are written and no trayIcons line prints, and because
    // trayImageWritten_ is already set, the same image is not tried again.
    if (auto error = createDirectories(folder, 0755)) {
        env_.print(nlohmann::ordered_json{
            {"error", "could not make the tray icon folder " + folder.string() + ": " + error.message()}});
        return;
    }
    write("StatusItem", *image);
    // The other looks are written only once per screen, alongside the first image that gets
    // written.
    if (!looksWritten_ && env_.trayLooks) {
        looksWritten_ = true;
        for (const auto& [name, look] : env_.trayLooks())
            if (look) write(name, *look);
    }
    if (!failure.empty()) env_.print(nlohmann::ordered_json{{"error", failure}});
    // The trayIcons line comes after any error line and lists only the files that were written.
    env_.print(nlohmann::ordered_json{
        {"ui", "trayIcons"}, {"image", image->accessibilityDescription()}, {"files", std::move(files)}});
}

}  // namespace halvo
