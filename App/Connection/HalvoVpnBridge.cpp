/*
 * Exposes the VPN host to script as exported methods. Each method forwards to
 * HalvoVpnHost::shared() and settles the script promise from the host's completion. Permission
 * calls reject on error and otherwise resolve. Status, connect and disconnect always resolve with
 * the host's value. startObserving forwards status changes as events until stopObserving clears
 * the handler.
 */
#include "App/Connection/HalvoVpnBridge.h"

#include "App/Connection/HalvoVpnHost.h"

namespace halvo {

namespace {

// On error, the promise rejects with the code stored under kVpnErrorUserInfoKey (empty when
// absent) and the error's description. Otherwise it resolves with the name, or null when there is
// none.
HalvoVpnHost::PermissionCompletion settle(const ScriptPromise& promise) {
    return [promise](std::optional<std::string> name, std::optional<ScriptError> error) {
        if (error) {
            const auto& code = error->userInfo.value(kVpnErrorUserInfoKey, std::string());
            promise.reject(code, error->localizedDescription, std::nullopt);
            return;
        }
        promise.resolve(name ? ScriptValue(*name) : ScriptValue(nullptr));
    };
}

}  // namespace

HalvoVpnBridge::HalvoVpnBridge() {
    using T = ScriptArgumentType;
    // The arguments arrive in the declared order and types: a string first, then an int64.
    exportMethod("recordDiagnosticEvent", {T::string, T::int64}, [](const ScriptArgumentList& args) {
        HalvoVpnHost::shared().recordCatalogEvent(args[0].get_ref<const std::string&>(), args[1].get<std::int64_t>());
    });
    exportPromiseMethod("getPermissions", {}, [](const ScriptArgumentList&, ScriptPromise promise) {
        HalvoVpnHost::shared().getPermissions(settle(promise));
    });
    exportPromiseMethod("requestPermissions", {}, [](const ScriptArgumentList&, ScriptPromise promise) {
        HalvoVpnHost::shared().requestPermissions(settle(promise));
    });
    exportPromiseMethod("getStatus", {}, [](const ScriptArgumentList&, ScriptPromise promise) {
        // These completions only ever resolve, so any failure has to be carried inside the
        // ScriptValue.
        HalvoVpnHost::shared().getStatus([promise](const ScriptValue& status) { promise.resolve(status); });
    });
    exportPromiseMethod("connect", {T::string, T::string}, [](const ScriptArgumentList& args, ScriptPromise promise) {
        HalvoVpnHost::shared().connect(args[0].get<std::string>(), args[1].get<std::string>(),
                                       [promise](const ScriptValue& outcome) { promise.resolve(outcome); });
    });
    exportPromiseMethod("disconnect", {}, [](const ScriptArgumentList&, ScriptPromise promise) {
        HalvoVpnHost::shared().disconnect([promise](const ScriptValue& outcome) { promise.resolve(outcome); });
    });
}

void HalvoVpnBridge::startObserving() {
    // Capturing a weak pointer keeps the host's handler from holding the bridge alive; once the
    // bridge is destroyed, status changes are dropped. weak_from_this is empty unless a shared_ptr
    // owns the bridge.
    HalvoVpnHost::shared().setStatusHandler([weak = weak_from_this()](const ScriptValue& status) {
        if (auto self = weak.lock()) self->sendEvent(kVpnStatusChangedEvent, status);
    });
}

// Passing nullptr replaces the handler, so no further status changes reach any bridge.
void HalvoVpnBridge::stopObserving() { HalvoVpnHost::shared().setStatusHandler(nullptr); }

}  // namespace halvo
