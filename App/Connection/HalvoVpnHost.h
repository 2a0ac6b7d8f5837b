#pragma once

// HalvoVpnHost: the application's single entry point to VPN control. It owns
// the tunnel configuration store and, created on first use, the VPN state
// machine over it (poll 0.1 s, connect time-out 40 s, disconnect time-out
// 15 s), and answers with the plain names, dictionaries and errors the
// script sees (VpnScriptValues.h):
//  - permissions: the permission's name, or the error of domain "HalvoVPN",
//    code 1, user info "vpnError" = the failure code;
//  - status: the status dictionary; connect and disconnect: the outcome
//    dictionary (a connect while the desktop host blocks VPN starts answers
//    "errorCode" "cancelled" with the current status and starts nothing);
//  - disconnect calls that arrive while one runs join it: one disconnect of
//    the state machine, every caller answered with the same dictionary, in
//    order of arrival.
// It also records the VPN diagnostics events of the application and the
// few catalogue events the script may record.
//
// Main loop only. Operations with a completion return at once and complete
// exactly once, later, on the main loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/Connection/NetworkExtensionStore.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/ScriptHost/ScriptError.h"
#include "Platform/ScriptHost/ScriptValue.h"
#include "VpnCore/Engine/VpnCoordinator.h"

namespace halvo {

inline constexpr const char* kVpnHostErrorDomain = "HalvoVPN";
inline constexpr const char* kVpnErrorUserInfoKey = "vpnError";

class HalvoVpnHost : public std::enable_shared_from_this<HalvoVpnHost> {
public:
    using PermissionCompletion = std::function<void(std::optional<std::string> name, std::optional<ScriptError> error)>;
    using DictionaryCompletion = std::function<void(const ScriptValue& dictionary)>;
    using StatusHandler = std::function<void(const ScriptValue& status)>;

    // The process's host over NetworkExtensionStore::make(Bundle::main()),
    // created on first use and never released.
    [[nodiscard]] static HalvoVpnHost& shared();
    // Installs `host` as shared (nullptr: a process host is made again on use).
    static void setSharedForTesting(std::shared_ptr<HalvoVpnHost> host);

    [[nodiscard]] static std::shared_ptr<HalvoVpnHost> make(std::shared_ptr<NetworkExtensionStore> store,
                                                            MainLoop* loop = nullptr);
    HalvoVpnHost(const HalvoVpnHost&) = delete;
    HalvoVpnHost& operator=(const HalvoVpnHost&) = delete;

    void getPermissions(PermissionCompletion completion);
    void requestPermissions(PermissionCompletion completion);
    void getStatus(DictionaryCompletion completion);
    void connect(std::string serverID, std::string profile, DictionaryCompletion completion);
    void disconnect(DictionaryCompletion completion);

    // Records a catalogue event on the script's behalf: the catalog* and
    // profile* events (with the code only when it is 100-599) and
    // connectionHealth (only with code 0, 1 or 2). Anything else is dropped.
    void recordCatalogEvent(std::string_view name, std::int64_t code);

    // Installs (or, given an empty handler, removes) the one handler of
    // published status changes; while one is installed every change is also
    // recorded as vpnStatus.
    void setStatusHandler(StatusHandler handler);

    // True when the store knows no tunnel or its tunnel is down (invalid or
    // disconnected). Loads nothing.
    [[nodiscard]] bool atlasDirectAvailable() const;

    [[nodiscard]] NetworkExtensionStore& store() const { return *store_; }
    [[nodiscard]] const std::shared_ptr<VpnCoordinator>& coordinator();

    // The error a failed permission call reports. `cause`, the tunnel
    // service's own sentence, replaces the general text of a
    // configuration failure.
    [[nodiscard]] static ScriptError permissionError(const TunnelDriverError& error,
                                                     const std::optional<std::string>& cause = std::nullopt);

private:
    HalvoVpnHost(std::shared_ptr<NetworkExtensionStore> store, MainLoop& loop)
        : store_(std::move(store)), loop_(loop) {}

    void permissions(bool request, PermissionCompletion completion);

    std::shared_ptr<NetworkExtensionStore> store_;
    MainLoop& loop_;
    std::shared_ptr<VpnCoordinator> coordinator_;
    // Shared with the running disconnect's task, so it stays valid even if the
    // host goes away first.
    std::shared_ptr<std::vector<DictionaryCompletion>> disconnectCallbacks_ =
        std::make_shared<std::vector<DictionaryCompletion>>();
};

}  // namespace halvo
