#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/AppKit/Appearance.h"
#include "Platform/AppKit/Color.h"
#include "Platform/AppKit/Geometry.h"
#include "Platform/AppKit/ObserverList.h"

namespace halvo {

class Application;
class Window;

// What changed on a window, for observers that show it.
enum class WindowChange {
    title,
    contentSize,
    contentLimits,
    backgroundColor,
    appearance,
    visible,      // ordered in or out
    miniaturized,
    key,
    delegate,
};
[[nodiscard]] const char* toString(WindowChange change);

// Answers a window's questions; held weakly by the window.
class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    // The person clicked the close button: false keeps the window.
    virtual bool windowShouldClose(Window& window) { return true; }
    virtual void windowWillClose(Window& window) {}
};

// A headless window: everything a person would see of it, as state. Main
// thread. Make windows with Window::make and hand them to an Application.
class Window : public std::enable_shared_from_this<Window> {
public:
    [[nodiscard]] static std::shared_ptr<Window> make(Size contentSize, std::string title = "");
    explicit Window(Size contentSize, std::string title = "");
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    [[nodiscard]] const std::string& identifier() const { return identifier_; }
    void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }

    [[nodiscard]] const std::string& title() const { return title_; }
    void setTitle(std::string title);

    // Content size. Setting it in code is not bound by the limits, which
    // apply to a person's resizing (userResize).
    [[nodiscard]] Size contentSize() const { return contentSize_; }
    void setContentSize(Size size);
    // The area available to content, in the window's own coordinates.
    [[nodiscard]] Rect contentLayoutRect() const { return {0, 0, contentSize_.width, contentSize_.height}; }
    [[nodiscard]] Size contentMinSize() const { return minSize_; }
    void setContentMinSize(Size size);
    [[nodiscard]] Size contentMaxSize() const { return maxSize_; }
    void setContentMaxSize(Size size);
    // A person dragging the frame to `wanted`: clamped into the limits.
    void userResize(Size wanted);

    [[nodiscard]] Color backgroundColor() const { return background_; }
    void setBackgroundColor(Color color);
    [[nodiscard]] Appearance appearance() const { return appearance_; }
    void setAppearance(Appearance appearance);

    // When set, closing disposes of the window; when clear, closing only
    // hides it and it can be shown again.
    [[nodiscard]] bool isReleasedWhenClosed() const { return releasedWhenClosed_; }
    void setReleasedWhenClosed(bool released) { releasedWhenClosed_ = released; }
    [[nodiscard]] bool isReleased() const { return released_; }

    // On screen: ordered in and not miniaturised.
    [[nodiscard]] bool isVisible() const { return orderedIn_ && !miniaturized_; }
    [[nodiscard]] bool isOrderedIn() const { return orderedIn_; }
    [[nodiscard]] bool isMiniaturized() const { return miniaturized_; }
    [[nodiscard]] bool isKeyWindow() const { return key_; }

    // Orders the window in; a miniaturised window stays in the Dock (call
    // deminiaturize first). Makes it key unless it is miniaturised.
    void makeKeyAndOrderFront();
    void orderFront();
    // Hides the window (also from the Dock) and gives up key status.
    void orderOut();
    void miniaturize();
    void deminiaturize();

    // The close button: asks the delegate, then closes when allowed.
    void performClose();
    // Closes without asking: hides the window and, when it is released when
    // closed, disposes of it for good.
    void close();

    [[nodiscard]] std::shared_ptr<WindowDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<WindowDelegate> delegate);

    [[nodiscard]] ObserverToken addObserver(std::function<void(Window&, WindowChange)> callback) {
        return observers_.add(std::move(callback));
    }
    void removeObserver(ObserverToken token) { observers_.remove(token); }

    // The application that holds the window, if any.
    [[nodiscard]] Application* application() const { return application_; }

private:
    friend class Application;
    void changed(WindowChange change);
    void setKey(bool key);

    std::string identifier_;
    std::string title_;
    Size contentSize_;
    Size minSize_{0, 0};
    Size maxSize_{1e9, 1e9};
    Color background_ = Color::rgb255(236, 236, 236);
    Appearance appearance_ = Appearance::system;
    bool releasedWhenClosed_ = true;
    bool released_ = false;
    bool orderedIn_ = false;
    bool miniaturized_ = false;
    bool key_ = false;
    std::weak_ptr<WindowDelegate> delegate_;
    ObserverList<Window&, WindowChange> observers_;
    Application* application_ = nullptr;
};

}  // namespace halvo
