/*
 * Keeps a headless window's state consistent through ordering, miniaturising, key status and
 * closing. Each setter returns early when the value is unchanged; otherwise it stores the value
 * and calls changed, which tells the window's observers first and then the owning Application. Key
 * and visibility transitions call one another in a fixed order, so observers hear of key loss
 * before the window disappears. close consults the delegate and the application around orderOut.
 */
#include "Platform/AppKit/Window.h"

#include <algorithm>

#include "Platform/AppKit/Application.h"

namespace halvo {

const char* appearanceName(Appearance appearance) {
    switch (appearance) {
        case Appearance::system: return "system";
        case Appearance::aqua: return "NSAppearanceNameAqua";
        case Appearance::darkAqua: return "NSAppearanceNameDarkAqua";
    }
    // Reached only for a value outside the enumerators.
    return "system";
}

const char* toString(WindowChange change) {
    switch (change) {
        case WindowChange::title: return "title";
        case WindowChange::contentSize: return "contentSize";
        case WindowChange::contentLimits: return "contentLimits";
        case WindowChange::backgroundColor: return "backgroundColor";
        case WindowChange::appearance: return "appearance";
        case WindowChange::visible: return "visible";
        case WindowChange::miniaturized: return "miniaturized";
        case WindowChange::key: return "key";
        case WindowChange::delegate: return "delegate";
    }
    return "unknown";
}

std::shared_ptr<Window> Window::make(Size contentSize, std::string title) {
    return std::make_shared<Window>(contentSize, std::move(title));
}

Window::Window(Size contentSize, std::string title) : title_(std::move(title)), contentSize_(contentSize) {}

void Window::changed(WindowChange change) {
    // Observers may drop the last other reference to the window.
    auto self = weak_from_this().lock();
    observers_.notify(*this, change);
    if (application_) application_->windowChanged(*this, change);
}

void Window::setTitle(std::string title) {
    if (title == title_) return;
    title_ = std::move(title);
    changed(WindowChange::title);
}

void Window::setContentSize(Size size) {
    if (size == contentSize_) return;
    contentSize_ = size;
    changed(WindowChange::contentSize);
}

void Window::setContentMinSize(Size size) {
    if (size == minSize_) return;
    minSize_ = size;
    changed(WindowChange::contentLimits);
}

void Window::setContentMaxSize(Size size) {
    if (size == maxSize_) return;
    maxSize_ = size;
    changed(WindowChange::contentLimits);
}

void Window::userResize(Size wanted) {
    // The maximum wins where the limits contradict each other.
    const auto clampSide = [](double v, double lo, double hi) { return std::min(std::max(v, lo), hi); };
    // Example: with min width 300, max width 200 and wanted width 250, max(250, 300) gives 300,
    // then min(300, 200) gives 200.
    setContentSize({clampSide(wanted.width, minSize_.width, maxSize_.width),
                    clampSide(wanted.height, minSize_.height, maxSize_.height)});
}

void Window::setBackgroundColor(Color color) {
    if (color == background_) return;
    background_ = color;
    changed(WindowChange::backgroundColor);
}

void Window::setAppearance(Appearance appearance) {
    if (appearance == appearance_) return;
    appearance_ = appearance;
    changed(WindowChange::appearance);
}

void Window::setKey(bool key) {
    if (key == key_) return;
    key_ = key;
    // The application hears of the new key window before this window's own observers are told.
    if (key && application_) application_->windowBecameKey(*this);
    changed(WindowChange::key);
}

void Window::makeKeyAndOrderFront() {
    orderFront();
    // orderFront does nothing for a window that is already ordered in, so a miniaturised window
    // stays in the Dock and is not made key.
    if (!released_ && !miniaturized_) setKey(true);
}

void Window::orderFront() {
    if (released_ || orderedIn_) return;
    orderedIn_ = true;
    changed(WindowChange::visible);
}

void Window::orderOut() {
    if (!orderedIn_ && !miniaturized_) return;
    // Key status goes first, so its change is reported before the miniaturized and visible
    // changes.
    setKey(false);
    const bool wasMiniaturized = miniaturized_;
    orderedIn_ = false;
    miniaturized_ = false;
    if (wasMiniaturized) changed(WindowChange::miniaturized);
    changed(WindowChange::visible);
}

void Window::miniaturize() {
    if (!orderedIn_ || miniaturized_) return;
    // Miniaturised before key status goes, so that whoever shows the window
    // already sees it in the Dock when told it lost key status.
    miniaturized_ = true;
    setKey(false);
    changed(WindowChange::miniaturized);
}

void Window::deminiaturize() {
    if (!miniaturized_) return;
    miniaturized_ = false;
    changed(WindowChange::miniaturized);
}

void Window::performClose() {
    if (released_) return;
    auto self = weak_from_this().lock();
    // self keeps the window alive if the delegate drops the last other reference. A delegate that
    // has gone away counts as consent.
    if (auto d = delegate(); d && !d->windowShouldClose(*this)) return;
    close();
}

void Window::close() {
    if (released_) return;
    auto self = weak_from_this().lock();
    if (auto d = delegate()) d->windowWillClose(*this);
    // Computed before orderOut clears the flags. A window that was never shown closes without
    // telling the application.
    const bool wasShown = orderedIn_ || miniaturized_;
    orderOut();
    // Set after orderOut so the hiding still happens. From here on, close, performClose and
    // orderFront do nothing.
    if (releasedWhenClosed_) released_ = true;
    if (wasShown && application_) application_->windowClosed(*this);
}

void Window::setDelegate(std::weak_ptr<WindowDelegate> delegate) {
    delegate_ = std::move(delegate);
    // Notifies even when the same delegate is set again.
    changed(WindowChange::delegate);
}

}  // namespace halvo
