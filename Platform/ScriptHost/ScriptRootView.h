#pragma once

#include <memory>
#include <string>

#include "Platform/Runtime/MainLoop.h"

namespace halvo {

// Posted on the default notification centre, from the main loop, once per
// root view after its first child view is mounted; the object is the root
// view (an identity only).
inline constexpr const char* kContentDidAppearNotification = "RCTContentDidAppearNotification";

// The view that runs the script application registered under a name. Main
// loop only.
class ScriptRootView {
public:
    explicit ScriptRootView(std::string moduleName, MainLoop& loop = MainLoop::main())
        : moduleName_(std::move(moduleName)), loop_(loop) {}
    ScriptRootView(const ScriptRootView&) = delete;
    ScriptRootView& operator=(const ScriptRootView&) = delete;

    [[nodiscard]] const std::string& moduleName() const { return moduleName_; }

    // The script mounted a child view. The first call posts
    // kContentDidAppearNotification in a later loop step; later calls post
    // nothing.
    void childViewDidMount();
    [[nodiscard]] bool hasContent() const { return contentAppeared_; }

private:
    std::string moduleName_;
    MainLoop& loop_;
    bool contentAppeared_ = false;
};

}  // namespace halvo
