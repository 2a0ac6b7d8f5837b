/*
 * Implements the host behind the script's VPN calls. A process-wide instance is created under a
 * mutex, and the VpnCoordinator over the store is created lazily on first use. Each operation
 * spawns a coordinator task on the main loop and turns its result into the script's plain values.
 * Disconnect requests that overlap share one running disconnect through a vector of completions
 * held by shared pointer. Diagnostic events are written to DiagnosticLog::shared() along the way.
 */
#include "App/Connection/HalvoVpnHost.h"

#include <mutex>

#include "App/Connection/HalvoDesktopHost.h"
#include "App/Connection/VpnScriptValues.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/NetworkExtension/VpnStatus.h"
#include "Platform/Runtime/Task.h"
#include "VpnCore/Diagnostics/DiagnosticLog.h"

namespace halvo {

namespace {

// Seconds; these three values reach VpnCoordinator::create only through coordinator(), so they
// apply from the coordinator's creation onward.
constexpr double kPollInterval = 0.1;
constexpr double kConnectTimeout = 40;
constexpr double kDisconnectTimeout = 15;

constexpr const char* kPendingRequestText = "A VPN permission request is already pending.";
constexpr const char* kConfigurationText = "The system could not read or save the VPN configuration.";

// Guards only the pointer. shared() hands out a reference to whatever sharedHost holds at the
// moment of the call.
std::mutex sharedMutex;
std::shared_ptr<HalvoVpnHost> sharedHost;  // GUARDED_BY(sharedMutex)

void record(DiagnosticEvent event, std::optional<std::int64_t> code = std::nullopt) {
    DiagnosticLog::shared().record(event, code);
}

// Checks the desktop host's block before any connect. When starts are blocked, no coordinator
// connect runs and no connectResult is recorded; the answer is the current snapshot marked
// cancelled. Otherwise connectResult is recorded as 1 on error and 0 on success.
Task<ScriptValue> runConnect(std::shared_ptr<VpnCoordinator> coordinator, std::string serverID, std::string profile) {
    if (HalvoDesktopHost::shared().vpnStartsBlocked()) {
        VpnSnapshot current = co_await coordinator->getStatus();
        co_return outcomeDictionary(current, VpnFailure::cancelled);
    }
    VpnOutcome outcome = co_await coordinator->connect(std::move(serverID), std::move(profile));
    record(DiagnosticEvent::connectResult, outcome.error ? 1 : 0);
    co_return outcomeDictionary(outcome);
}

}  // namespace

HalvoVpnHost& HalvoVpnHost::shared() {
    std::lock_guard lock(sharedMutex);
    // The first caller builds the host over the main bundle with the default store environment;
    // every later call returns that same object.
    if (!sharedHost) sharedHost = make(NetworkExtensionStore::make(Bundle::main()));
    return *sharedHost;
}

void HalvoVpnHost::setSharedForTesting(std::shared_ptr<HalvoVpnHost> host) {
    std::lock_guard lock(sharedMutex);
    sharedHost = std::move(host);
}

std::shared_ptr<HalvoVpnHost> HalvoVpnHost::make(std::shared_ptr<NetworkExtensionStore> store, MainLoop* loop) {
    // The constructor is private, so the shared_ptr is built from new rather than make_shared. A
    // null loop selects MainLoop::main().
    return std::shared_ptr<HalvoVpnHost>(new HalvoVpnHost(std::move(store), loop ? *loop : MainLoop::main()));
}

const std::shared_ptr<VpnCoordinator>& HalvoVpnHost::coordinator() {
    if (!coordinator_) {
        // Created on the first operation that needs it. No lock is taken because the host is used
        // from the main loop only.
        coordinator_ = VpnCoordinator::create(store_, kPollInterval, kConnectTimeout, kDisconnectTimeout, &loop_);
    }
    return coordinator_;
}

// A failure with no VpnFailure mapping is reported as configurationFailed. Only
// operationInProgress gets the pending-request text; every other kind, permissionDenied included,
// gets the configuration text unless a non-empty cause replaces it.
ScriptError HalvoVpnHost::permissionError(const TunnelDriverError& error, const std::optional<std::string>& cause) {
    const auto failure = asVpnFailure(error);
    const VpnFailure reported = failure.value_or(VpnFailure::configurationFailed);
    const std::string code(rawValue(reported));
    std::string text = failure == VpnFailure::operationInProgress ? kPendingRequestText : kConfigurationText;
    // "Could not read or save" tells a person nothing when the tunnel
    // service said what is missing (a system install, an answer).
    if (reported == VpnFailure::configurationFailed && cause && !cause->empty()) text = *cause;
    ScriptError result;
    result.domain = kVpnHostErrorDomain;
    // Always 1; the failure kind is carried only in the user info under "vpnError".
    result.code = 1;
    result.userInfo = {{kVpnErrorUserInfoKey, code}, {"NSLocalizedDescription", text}};
    result.localizedDescription = text;
    return result;
}

void HalvoVpnHost::permissions(bool request, PermissionCompletion completion) {
    auto& machine = coordinator();
    auto task = request ? machine->requestPermissions() : machine->getPermissions();
    spawn(loop_, std::move(task),
          [completion = std::move(completion), store = store_, request](TunnelResult<VpnPermission> answer) {
              if (answer) {
                  completion(std::string(rawValue(*answer)), std::nullopt);
              } else {
                  completion(std::nullopt, permissionError(answer.error(), request ? store->enableFailureCause()
                                                                                   : std::nullopt));
              }
          });
}

void HalvoVpnHost::getPermissions(PermissionCompletion completion) { permissions(false, std::move(completion)); }

void HalvoVpnHost::requestPermissions(PermissionCompletion completion) { permissions(true, std::move(completion)); }

void HalvoVpnHost::getStatus(DictionaryCompletion completion) {
    spawn(loop_, coordinator()->getStatus(), [completion = std::move(completion)](VpnSnapshot snapshot) {
        completion(statusDictionary(snapshot));
    });
}

void HalvoVpnHost::connect(std::string serverID, std::string profile, DictionaryCompletion completion) {
    record(DiagnosticEvent::connectRequested);
    spawn(loop_, runConnect(coordinator(), std::move(serverID), std::move(profile)),
          [completion = std::move(completion)](ScriptValue outcome) { completion(outcome); });
}

void HalvoVpnHost::disconnect(DictionaryCompletion completion) {
    auto callbacks = disconnectCallbacks_;
    callbacks->push_back(std::move(completion));
    // Example: three calls before the first finishes leave sizes 1, 2 and 3. Only the first starts
    // a coordinator disconnect and records one disconnectRequested and one disconnectResult; all
    // three then receive the same dictionary in arrival order.
    if (callbacks->size() > 1) return;  // joins the disconnect already running

    record(DiagnosticEvent::disconnectRequested);
    spawn(loop_, coordinator()->disconnect(), [callbacks](VpnOutcome outcome) {
        record(DiagnosticEvent::disconnectResult, outcome.error ? 1 : 0);
        // Taken out first: a completion that disconnects again starts a new one.
        auto taken = std::exchange(*callbacks, {});
        const ScriptValue answer = outcomeDictionary(outcome);
        for (auto& callback : taken) callback(answer);
    });
}

// An unknown name is dropped. Catalog and profile events are always recorded, but with the code
// only inside 100-599: 404 keeps its code, while 42 is recorded without one. connectionHealth with
// code 3 is not recorded at all.
void HalvoVpnHost::recordCatalogEvent(std::string_view name, std::int64_t code) {
    const auto event = diagnosticEventNamed(name);
    if (!event) return;
    switch (*event) {
        case DiagnosticEvent::catalogRequested:
        case DiagnosticEvent::catalogResult:
        case DiagnosticEvent::catalogFailed:
        case DiagnosticEvent::profileRequested:
        case DiagnosticEvent::profileResult:
        case DiagnosticEvent::profileFailed:
            record(*event, code >= 100 && code <= 599 ? std::optional<std::int64_t>(code) : std::nullopt);
            return;
        case DiagnosticEvent::connectionHealth:
            if (code >= 0 && code <= 2) record(*event, code);
            return;
        default:
            return;  // the application's own events are not the script's to record
    }
}

void HalvoVpnHost::setStatusHandler(StatusHandler handler) {
    auto& machine = coordinator();
    if (!handler) {
        machine->setOnStatusChanged(nullptr);
        return;
    }
    machine->setOnStatusChanged([weak = weak_from_this(), handler = std::move(handler)](const VpnSnapshot& snapshot) {
        // Runs before the liveness check, so a status change is recorded even after the host is
        // gone; only the handler call depends on the host still existing.
        record(DiagnosticEvent::vpnStatus, static_cast<std::int64_t>(snapshot.state));
        if (weak.lock()) handler(statusDictionary(snapshot));
    });
}

// Reads only the manager cached by the last read or save. Before any read, or when none was found,
// the answer is true.
bool HalvoVpnHost::atlasDirectAvailable() const {
    const auto& manager = store_->manager();
    if (!manager) return true;
    const auto status = manager->connectionStatus();
    return status == VpnStatus::invalid || status == VpnStatus::disconnected;
}

}  // namespace halvo
