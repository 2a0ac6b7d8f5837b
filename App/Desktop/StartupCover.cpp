/*
 * Hides the window's content during startup. Two notifications each set a flag once; when the
 * second one arrives, lifted cancels the timer, drops the window and notifies observers. Attaching
 * a window watches its visibility. The first time it is visible while covering, a timer starts,
 * and on firing it marks the start failed and notifies. picture and jsonDescription render the
 * current state.
 */
#include "App/Desktop/StartupCover.h"

namespace halvo {

StartupCover::StartupCover(std::shared_ptr<Image> icon, NotificationCenter& center, MainLoop& loop)
    : icon_(std::move(icon)), center_(center), loop_(loop) {
    contentObservation_ = ScopedObservation(
        center_, center_.addObserver(kContentDidAppearNotification, nullptr, [this](const Notification&) {
            markContentReady();
        }));
    atlasObservation_ = ScopedObservation(
        center_, center_.addObserver(kAtlasDidSettleNotification, nullptr, [this](const Notification&) {
            markAtlasReady();
        }));
}

StartupCover::~StartupCover() {
    // Cancelled so the timer's callback, which captures this, cannot run after destruction.
    timer_.cancel();
    detachWindow();
}

void StartupCover::attach(const std::shared_ptr<Window>& window) {
    // Reattaching first drops the observer on any earlier window.
    detachWindow();
    if (!window) return;
    window_ = window;
    windowObservation_ = window->addObserver([this](Window&, WindowChange change) {
        // Visibility and miniaturising changes both lead to a check; coverMaybeShown still
        // requires isVisible.
        if (change == WindowChange::visible || change == WindowChange::miniaturized) coverMaybeShown();
    });
    coverMaybeShown();
}

void StartupCover::detachWindow() {
    if (auto window = window_.lock()) window->removeObserver(windowObservation_);
    window_.reset();
    windowObservation_ = {};
}

StartupCover::State StartupCover::state() const {
    // Lifting overrides a failure: a failed cover that later lifts reports lifted.
    if (!isCovering()) return State::lifted;
    return startupFailed_ ? State::failed : State::covering;
}

nlohmann::json StartupCover::jsonDescription() const {
    if (!isCovering()) return {{"covering", false}};
    nlohmann::json out{{"covering", true}, {"icon", icon_ != nullptr}, {"failed", startupFailed_}};
    if (startupFailed_) out["text"] = kFailureText;
    return out;
}

std::optional<CoverPicture> StartupCover::picture() const {
    if (!isCovering()) return std::nullopt;
    CoverPicture picture;
    picture.background = kBackground;
    picture.icon = icon_;
    picture.iconSize = kIconSize;
    picture.spacing = kStackSpacing;
    if (startupFailed_) picture.text = std::string(kFailureText);
    // The text colour is set even when there is no text.
    picture.textColor = kFailureTextColor;
    return picture;
}

void StartupCover::markContentReady() {
    if (contentReady_) return;
    contentReady_ = true;
    // Only the call that makes both flags true notifies, through lifted.
    if (!isCovering()) lifted();
}

void StartupCover::markAtlasReady() {
    if (atlasReady_) return;
    atlasReady_ = true;
    if (!isCovering()) lifted();
}

void StartupCover::lifted() {
    timer_.cancel();  // the wait ends without touching startupFailed_
    detachWindow();
    observers_.notify(*this);
}

void StartupCover::coverMaybeShown() {
    // waitStarted_ lets the timer start at most once, even if the window is hidden and shown
    // again.
    if (waitStarted_ || !isCovering()) return;
    auto window = window_.lock();
    if (!window || !window->isVisible()) return;
    waitStarted_ = true;
    timer_ = loop_.postAfter(kFailureTimeout, [this] {
        // Nothing changes if the cover has lifted or already failed; otherwise, for example, 30 s
        // after the first visible moment the cover shows the failure text.
        if (!isCovering() || startupFailed_) return;
        startupFailed_ = true;
        observers_.notify(*this);
    });
}

}  // namespace halvo
