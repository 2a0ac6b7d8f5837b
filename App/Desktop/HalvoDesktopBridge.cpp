/*
 * Exposes "invoke", which forwards a method name and its argument text to the shared shell and
 * settles a script promise with the answer. While observed, it also forwards tray commands as
 * events.
 */
#include "App/Desktop/HalvoDesktopBridge.h"

#include "App/Connection/HalvoDesktopHost.h"
#include "App/Desktop/DesktopShell.h"

namespace halvo {

HalvoDesktopBridge::HalvoDesktopBridge() {
    using T = ScriptArgumentType;
    // Both arguments are declared as strings, so the two get_ref calls read strings.
    exportPromiseMethod("invoke", {T::string, T::string}, [](const ScriptArgumentList& args, ScriptPromise promise) {
        DesktopShell::shared().invoke(
            args[0].get_ref<const std::string&>(), args[1].get_ref<const std::string&>(),
            // May run on a background thread (trace and latency answers); promises accept that.
            [promise](std::optional<std::string> answer, std::optional<PlatformError> error) {
                // An error rejects with the error's description and ends the callback.
                if (error) return promise.reject(kDesktopRejectCode, error->description, std::nullopt);
                // A missing answer resolves as script null.
                promise.resolve(answer ? ScriptValue(std::move(*answer)) : ScriptValue(nullptr));
            });
    });
}

void HalvoDesktopBridge::startObserving() {
    // Captured weakly, so the host's handler slot does not keep the bridge alive; commands
    // arriving after it is gone are dropped.
    HalvoDesktopHost::shared().setActionHandler([weak = weak_from_this()](const std::string& id) {
        if (auto self = weak.lock()) self->sendEvent(kDesktopActionEvent, id);
    });
}

void HalvoDesktopBridge::stopObserving() { HalvoDesktopHost::shared().setActionHandler(nullptr); }

}  // namespace halvo
