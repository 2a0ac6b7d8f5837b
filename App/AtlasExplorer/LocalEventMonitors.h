#pragma once

// Local event monitors: handlers that see the application's input events
// before any window does and may consume them. Each handler asks for event
// types by mask; the input source hands every event to dispatch(): on a
// display, the GTK window's scrolls and pinches (AtlasWindowPlacement.h).
//
// Main thread. A handler may add or remove monitors while it runs: one
// removed meanwhile is not called, one added first sees the next event.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "App/AtlasExplorer/ViewPoint.h"
#include "Platform/Foundation/NotificationCenter.h"

namespace halvo {

// Event types by their numbers in the event mask.
enum class InputEventType : int {
    scrollWheel = 22,
    magnify = 30,
};

[[nodiscard]] constexpr std::uint64_t eventMask(InputEventType type) {
    return std::uint64_t{1} << static_cast<int>(type);
}

// Where a scroll stands in a gesture's momentum (the coasting that follows a
// trackpad flick).
enum class EventPhase { none, began, stationary, changed, ended, cancelled, mayBegin };

struct InputEvent {
    InputEventType type = InputEventType::scrollWheel;
    const void* window = nullptr;  // the identity of the window it happened in
    ViewPoint locationInWindow;    // window coordinates, origin bottom left
    double magnification = 0;      // magnify: the change of scale
    double scrollingDeltaY = 0;    // scroll: points when precise, else lines
    bool hasPreciseScrollingDeltas = false;  // trackpad (true) or line-based wheel
    EventPhase momentumPhase = EventPhase::none;
};

class LocalEventMonitors {
public:
    // True when the handler consumed the event: no later monitor and no
    // window sees it.
    using Handler = std::function<bool(const InputEvent& event)>;

    LocalEventMonitors() = default;
    LocalEventMonitors(const LocalEventMonitors&) = delete;
    LocalEventMonitors& operator=(const LocalEventMonitors&) = delete;

    // The application's monitors; live until the process ends.
    static LocalEventMonitors& shared();

    [[nodiscard]] ObserverToken add(std::uint64_t mask, Handler handler);
    void remove(ObserverToken token);
    [[nodiscard]] std::size_t count() const { return entries_.size(); }
    // The mask a monitor was added with; 0 for an unknown token.
    [[nodiscard]] std::uint64_t maskOf(ObserverToken token) const;

    // Offers `event` to the monitors that asked for its type, oldest first.
    // True when it goes on to its window.
    bool dispatch(const InputEvent& event);

private:
    struct Entry {
        ObserverToken token;
        std::uint64_t mask = 0;
        Handler handler;
        bool removed = false;
    };
    std::vector<std::shared_ptr<Entry>> entries_;
    std::uint64_t next_ = 1;
};

}  // namespace halvo
