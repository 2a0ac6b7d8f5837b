#pragma once

// What the atlas view needs of the window that holds it.

#include <functional>

#include "Platform/Foundation/NotificationCenter.h"

namespace halvo {

class AtlasViewWindow {
public:
    virtual ~AtlasViewWindow() = default;

    // The object that notifications and input events about this window
    // carry.
    [[nodiscard]] virtual const void* identity() const = 0;
    // On screen: ordered in and not miniaturised.
    [[nodiscard]] virtual bool isVisible() const = 0;
    [[nodiscard]] virtual bool isMiniaturized() const = 0;

    // The responder that takes keyboard input, or nullptr.
    [[nodiscard]] virtual const void* firstResponder() const = 0;
    // nullptr: no view takes keyboard input.
    virtual void makeFirstResponder(const void* responder) = 0;

    // Calls `callback` each time the window becomes the key window, until
    // the registration is removed.
    [[nodiscard]] virtual ObserverToken addDidBecomeKeyObserver(std::function<void()> callback) = 0;
    virtual void removeDidBecomeKeyObserver(ObserverToken token) = 0;
};

}  // namespace halvo
