/*
 * Provides the surface for runs without a display. The window is only held, and nothing is ever on
 * screen. The cover is stored only so it can be read back, and capture always yields no image.
 */
#include "Platform/AppKit/WindowSurface.h"

namespace halvo {

namespace {

class InMemoryWindowSurface final : public WindowSurface {
public:
    explicit InMemoryWindowSurface(std::shared_ptr<Window> window) : window_(std::move(window)) {}
    [[nodiscard]] const std::shared_ptr<Window>& window() const override { return window_; }
    [[nodiscard]] bool isOnScreen() const override { return false; }
    void setCover(std::optional<CoverPicture> cover) override { cover_ = std::move(cover); }
    [[nodiscard]] const std::optional<CoverPicture>& cover() const override { return cover_; }
    [[nodiscard]] std::shared_ptr<Image> capture() override { return nullptr; }

private:
    std::shared_ptr<Window> window_;
    std::optional<CoverPicture> cover_;
};

}  // namespace

// The surface takes shared ownership of the window for its whole lifetime.
std::unique_ptr<WindowSurface> makeInMemoryWindowSurface(std::shared_ptr<Window> window) {
    return std::make_unique<InMemoryWindowSurface>(std::move(window));
}

}  // namespace halvo
