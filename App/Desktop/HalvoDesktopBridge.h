#pragma once

// HalvoDesktopBridge: the script module "HalvoDesktop" through which the
// user-interface script reaches the desktop shell. It holds no state:
//   invoke(method, args)   runs the action `method` with the JSON argument
//                          text `args` on DesktopShell::shared(); resolves
//                          the answer text as it came (possibly "null"), or
//                          rejects with "desktop_error" and the error's text
// and, while the script listens, sends the menu-bar item's commands as the
// event "halvoDesktopAction" with the command id as body. Register it with
// host.registerModule<HalvoDesktopBridge>().

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ScriptHost/EventEmitter.h"

namespace halvo {

inline constexpr const char* kDesktopActionEvent = "halvoDesktopAction";
inline constexpr const char* kDesktopRejectCode = "desktop_error";

class HalvoDesktopBridge : public EventEmitter, public std::enable_shared_from_this<HalvoDesktopBridge> {
public:
    [[nodiscard]] static std::string_view moduleName() { return "HalvoDesktop"; }

    HalvoDesktopBridge();

    [[nodiscard]] std::vector<std::string> supportedEvents() const override { return {kDesktopActionEvent}; }

protected:
    // The module that observed last owns the desktop host's one handler slot.
    void startObserving() override;
    // Any instance empties the slot.
    void stopObserving() override;
};

}  // namespace halvo
