/*
 * Turns atlas view events into PNG snapshots on disk, plus one console line for each result. Two
 * entry points feed request: watch registers a settle observer, and the script calls stateChanged
 * directly. request drops views that are not ready or have no web view. Only one snapshot runs at
 * a time: take sets inFlight_ and finish clears it. A request that arrives meanwhile is kept in
 * again_ as a weak reference, so only the latest waiting view is remembered, and it is requested
 * again once the snapshot in flight finishes.
 */
#include "App/Console/ConsoleAtlasSnapshots.h"

#include <system_error>

#include "Platform/AppKit/Png.h"

namespace halvo {

std::shared_ptr<ConsoleAtlasSnapshots> ConsoleAtlasSnapshots::make(std::filesystem::path folder, Print print,
                                                                   NotificationCenter& center) {
    return std::make_shared<ConsoleAtlasSnapshots>(Passkey{}, std::move(folder), std::move(print), center);
}

ConsoleAtlasSnapshots::ConsoleAtlasSnapshots(Passkey, std::filesystem::path folder, Print print,
                                             NotificationCenter& center)
    : folder_(std::move(folder)), print_(std::move(print)), center_(center) {}

void ConsoleAtlasSnapshots::watch(const std::shared_ptr<HalvoConnectionAtlasView>& view) {
    // The observer holds both this object and the view weakly, so the observation keeps neither
    // alive, and a notification after either is gone does nothing.
    std::weak_ptr<ConsoleAtlasSnapshots> weakSelf = weak_from_this();
    std::weak_ptr<HalvoConnectionAtlasView> weakView = view;
    // Each ScopedObservation stays in observations_ for as long as this object lives.
    observations_.emplace_back(center_, center_.addObserver(kAtlasDidSettleNotification, view.get(),
                                                            [weakSelf, weakView](const Notification&) {
                                                                auto self = weakSelf.lock();
                                                                auto view = weakView.lock();
                                                                if (self && view) self->request(view);
                                                            }));
}

void ConsoleAtlasSnapshots::stateChanged(HalvoConnectionAtlasView& view) {
    // request needs a shared_ptr, so the view is reached through its own shared_from_this.
    if (auto shared = view.shared_from_this()) request(shared);
}

void ConsoleAtlasSnapshots::request(const std::shared_ptr<HalvoConnectionAtlasView>& view) {
    // Only a page that drew its first frame shows anything worth a file.
    if (view->atlasStatus() != AtlasStatus::ready || !view->webView()) return;
    // A request during a snapshot only replaces again_, so several changes in a row cost one extra
    // snapshot, of the last view asked for.
    if (inFlight_) {
        again_ = view;
        return;
    }
    take(view);
}

void ConsoleAtlasSnapshots::take(const std::shared_ptr<HalvoConnectionAtlasView>& view) {
    // Set before takeSnapshot, so a request during the wait is deferred rather than started
    // alongside.
    inFlight_ = true;
    std::weak_ptr<ConsoleAtlasSnapshots> weakSelf = weak_from_this();
    // The callback holds this object weakly; if it is gone by the time the snapshot arrives, the
    // result is dropped and nothing prints.
    view->webView()->takeSnapshot(SnapshotConfiguration{0, true},
                                  [weakSelf](std::shared_ptr<Image> image, std::optional<PlatformError> error) {
                                      if (auto self = weakSelf.lock()) self->finish(std::move(image), std::move(error));
                                  });
}

void ConsoleAtlasSnapshots::finish(std::shared_ptr<Image> image, std::optional<PlatformError> error) {
    // Cleared first so that the retry at the end of this method can start a new snapshot.
    inFlight_ = false;
    // Only the first representation is written; a null image, an error or an empty list of
    // representations all lead to the error line, worded "no image" when no error was given.
    const ImageRep* rep = image && !error && !image->representations().empty() ? &image->representations().front() : nullptr;
    if (!rep) {
        print_(nlohmann::ordered_json{{"ui", "atlasSnapshot"},
                                      {"error", error ? error->description : std::string("no image")}});
    } else {
        std::error_code made;
        // A failure here is not reported on its own; the result of writing the file decides
        // between the file line and the error line.
        std::filesystem::create_directories(folder_, made);
        // writePng's result is truthy on failure and carries the message.
        const auto written = writePng(file(), rep->bitmap);
        if (written) {
            print_(nlohmann::ordered_json{{"ui", "atlasSnapshot"}, {"error", written.message()}});
        } else {
            print_(nlohmann::ordered_json{{"ui", "atlasSnapshot"}, {"file", file().string()}});
        }
    }
    // again_ is cleared before request, so a retry that is deferred again can set it anew; if the
    // view is gone by now, nothing is retried.
    if (auto next = again_.lock()) {
        again_.reset();
        request(next);
    }
}

}  // namespace halvo
