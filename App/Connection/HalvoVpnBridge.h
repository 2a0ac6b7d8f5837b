#pragma once

// HalvoVpnBridge: the script module "HalvoVpnMacNative" through which the
// user-interface script controls the VPN. Every call goes to
// HalvoVpnHost::shared() unchanged; the host's answers come back unchanged:
//   recordDiagnosticEvent(name, code)   no answer (code range-checked to int64)
//   getPermissions(), requestPermissions()   resolve the name, or reject with
//                                            the "vpnError" code and the message
//   getStatus()                         resolves the status dictionary
//   connect(serverId, profile)          resolves the outcome dictionary
//   disconnect()                        resolves the outcome dictionary
// and, while the script listens, the event "halvoVpnStatusChanged" with the
// status dictionary. Register it with host.registerModule<HalvoVpnBridge>().

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ScriptHost/EventEmitter.h"

namespace halvo {

inline constexpr const char* kVpnStatusChangedEvent = "halvoVpnStatusChanged";

class HalvoVpnBridge : public EventEmitter, public std::enable_shared_from_this<HalvoVpnBridge> {
public:
    [[nodiscard]] static std::string_view moduleName() { return "HalvoVpnMacNative"; }

    HalvoVpnBridge();

    [[nodiscard]] std::vector<std::string> supportedEvents() const override { return {kVpnStatusChangedEvent}; }

protected:
    void startObserving() override;
    void stopObserving() override;
};

}  // namespace halvo
