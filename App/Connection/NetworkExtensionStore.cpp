/*
 * Implements the application's TunnelDriver over the system tunnel configuration store. make()
 * routes every VPN status notification to onChange_ through a main-loop post. readConfiguration()
 * or a successful enableConfiguration() sets manager_, and start(), stop(), state() and the atlas
 * messages all act through manager_ and its session; start() fails with permissionRequired until
 * one of them has set it. The asynchronous steps are static coroutines that take a shared_ptr to
 * the store, which keeps it alive across every suspension. In the direct build a
 * SystemTunnelActivation is activated before each save and each start.
 */
#include "App/Connection/NetworkExtensionStore.h"

#include <utility>

#include "Platform/NetworkExtension/VpnError.h"
#include "Platform/NetworkExtension/VpnStatus.h"
#include "Platform/Runtime/Completion.h"
#include "Platform/SystemExtensions/BundleLocations.h"
#include "Platform/SystemExtensions/SystemExtensionError.h"
#include "VpnCore/Diagnostics/DiagnosticLog.h"

namespace halvo {

namespace {

// Used only in the plug-in build, where it is appended to the bundle's built-in plug-ins path to
// find the shipped extension.
constexpr const char* kPluginTunnelName = "PacketTunnel.appex";
// The network-extension entitlement must list the direct value in the direct build and the plug-in
// value otherwise; listing the other build's value does not count.
constexpr const char* kDirectEntitlementValue = "packet-tunnel-provider-systemextension";
constexpr const char* kPluginEntitlementValue = "packet-tunnel-provider";

void record(DiagnosticEvent event, std::optional<std::int64_t> code = std::nullopt) {
    DiagnosticLog::shared().record(event, code);
}

MessageData bytesOf(std::string_view text) { return MessageData(text.begin(), text.end()); }

// invalid and disconnected both read as disconnected, and reasserting reads as reconnecting. Any
// status outside the switch reads as failed.
VpnPhase phaseFor(VpnStatus status) {
    switch (status) {
        case VpnStatus::invalid:
        case VpnStatus::disconnected: return VpnPhase::disconnected;
        case VpnStatus::connecting: return VpnPhase::connecting;
        case VpnStatus::connected: return VpnPhase::connected;
        case VpnStatus::reasserting: return VpnPhase::reconnecting;
        case VpnStatus::disconnecting: return VpnPhase::disconnecting;
        case VpnStatus::failed: return VpnPhase::failed;
    }
    return VpnPhase::failed;  // a status this code does not know
}

using LoadedManagers = std::pair<std::optional<TunnelProviderManager::Managers>, std::optional<PlatformError>>;

}  // namespace

// The observer is attached here rather than in the constructor because it needs a weak pointer to
// the finished shared object. A null notification object means status changes of every
// configuration are observed, not only this application's own.
std::shared_ptr<NetworkExtensionStore> NetworkExtensionStore::make(const Bundle& bundle,
                                                                   NetworkExtensionStoreEnvironment environment) {
    std::shared_ptr<NetworkExtensionStore> store(new NetworkExtensionStore(bundle, std::move(environment)));
    // Every status notification of any configuration reaches onChange, in a
    // step of its own, and only while the store exists.
    std::weak_ptr<NetworkExtensionStore> weak = store;
    const LoopHandle loop = store->loop().handle();
    store->observer_ = store->notifications().addObserver(
        kVpnStatusDidChangeNotification, nullptr, [weak, loop](const Notification&) {
            // Posting moves the callback out of notification delivery into its own main-loop step.
            // The weak pointer then skips the step when the store has been destroyed in between.
            loop.post([weak] {
                auto self = weak.lock();
                if (!self || !self->onChange_) return;
                // Copied before the call, so a callback that calls setOnChange does not destroy
                // the function object that is still running.
                auto callback = self->onChange_;  // it may replace itself
                callback();
            });
        });
    return store;
}

NetworkExtensionStore::NetworkExtensionStore(const Bundle& bundle, NetworkExtensionStoreEnvironment environment)
    : bundle_(bundle),
      providerID_(bundle.bundleIdentifier().value_or("") + ".Tunnel"),
      environment_(std::move(environment)) {
    // Only the presence of the key is tested, not its value. A non-null activation_ is what
    // isDirectBuild() reports.
    if (bundle_.objectForInfoKey(kDirectModeInfoKey)) {
        activation_ = SystemTunnelActivation::make(environment_.extensions, &loop());
    }
}

// Removing the observer stops new posts; a post already queued finds the weak pointer expired and
// does nothing.
NetworkExtensionStore::~NetworkExtensionStore() { notifications().removeObserver(observer_); }

// Each accessor resolves an empty environment member to the process default on every call, not
// once at construction.
std::shared_ptr<TunnelConfigurationStore> NetworkExtensionStore::configurations() const {
    return environment_.configurations ? environment_.configurations : TunnelConfigurationStore::shared();
}
UserDefaults& NetworkExtensionStore::defaults() const {
    return environment_.defaults ? *environment_.defaults : UserDefaults::standard();
}
NotificationCenter& NetworkExtensionStore::notifications() const {
    return environment_.notifications ? *environment_.notifications : NotificationCenter::defaultCenter();
}
MainLoop& NetworkExtensionStore::loop() const { return environment_.loop ? *environment_.loop : MainLoop::main(); }

// True only when every check passes: a signing task exists, the entitlement is an array made only
// of strings that includes this build's value, the extension's location is known, the bundle there
// opens, and its identifier equals providerID_. A single non-string entry fails the check even
// when the wanted value is listed.
bool NetworkExtensionStore::available() const {
    const bool direct = isDirectBuild();
    std::optional<std::filesystem::path> location;
    if (direct) {
        location = systemExtensionPath(bundle_, providerID_);
    } else if (auto plugins = builtInPlugInsPath(bundle_)) {
        location = *plugins / kPluginTunnelName;
    }

    auto task = environment_.signingTask ? environment_.signingTask() : SigningTask::createFromSelf();
    if (!task) return false;
    auto entitlement = task->valueForEntitlement(kNetworkExtensionEntitlement);
    if (!entitlement || !entitlement->is_array()) return false;
    const std::string wanted = direct ? kDirectEntitlementValue : kPluginEntitlementValue;
    bool listed = false;
    for (const auto& entry : *entitlement) {
        if (!entry.is_string()) return false;  // not an array of strings
        if (entry.get_ref<const std::string&>() == wanted) listed = true;
    }
    if (!listed || !location) return false;

    auto shipped = openBundle(*location);
    if (!shipped) return false;
    auto identifier = shipped->bundleIdentifier();
    return identifier && *identifier == providerID_;
}

VpnPhase NetworkExtensionStore::state() const {
    // With no manager known, either before the first read or after a read that found none, the
    // phase is disconnected.
    if (!manager_) return VpnPhase::disconnected;
    return phaseFor(manager_->connectionStatus());
}

std::optional<std::string> NetworkExtensionStore::serverID() const {
    return defaults().string(kLastConnectedLocationKey);
}

// A configuration counts as its own only when its provider identifier equals providerID_ and its
// provider configuration is an object whose marker is boolean true. A marker of false, or a marker
// that is not a boolean, does not count.
bool NetworkExtensionStore::isOwnConfiguration(const TunnelProviderManager& candidate) const {
    const auto& protocol = candidate.protocolConfiguration();
    if (!protocol || !protocol->isTunnelProvider()) return false;
    if (protocol->providerBundleIdentifier != providerID_) return false;
    if (!protocol->providerConfiguration || !protocol->providerConfiguration->is_object()) return false;
    auto marker = protocol->providerConfiguration->find(kOwnConfigurationMarker);
    return marker != protocol->providerConfiguration->end() && marker->is_boolean() && marker->get<bool>();
}

Task<TunnelResult<bool>> NetworkExtensionStore::readConfiguration() { return runRead(shared_from_this()); }

// On a load error, manager_ keeps its previous value and the platform error code is recorded.
// Otherwise the first enabled own configuration wins, falling back to the first own one. Example:
// [foreign, own disabled A, own enabled B] picks B; [own disabled A] picks A and returns false.
Task<TunnelResult<bool>> NetworkExtensionStore::runRead(std::shared_ptr<NetworkExtensionStore> self) {
    auto store = self->configurations();
    LoadedManagers loaded = co_await awaitCompletion<LoadedManagers>(
        self->loop(), [&store](Completion<LoadedManagers> done) {
            TunnelProviderManager::loadAllFromPreferences(
                store, [done](std::optional<TunnelProviderManager::Managers> managers,
                              std::optional<PlatformError> error) { done({std::move(managers), std::move(error)}); });
        });
    if (loaded.second) {
        record(DiagnosticEvent::configurationReadFailed, loaded.second->code);
        co_return failure(TunnelDriverError(VpnFailure::configurationFailed));
    }

    std::shared_ptr<TunnelProviderManager> pick;
    if (loaded.first) {
        for (const auto& candidate : *loaded.first) {
            if (!candidate || !self->isOwnConfiguration(*candidate)) continue;
            if (candidate->isEnabled()) {
                pick = candidate;
                break;
            }
            if (!pick) pick = candidate;
        }
    }
    // Overwritten even with null, so a read that finds nothing forgets any earlier manager.
    self->manager_ = pick;
    const bool enabled = pick && pick->isEnabled();
    record(DiagnosticEvent::configurationRead, enabled ? 1 : 0);
    co_return enabled;
}

Task<TunnelResult<void>> NetworkExtensionStore::enableConfiguration() { return runEnable(shared_from_this()); }

// Reuses manager_ or builds a new configuration carrying the marker, so later reads recognise it
// as the application's own. The steps run in order: activation (direct build only), then save,
// then reload, and the first error skips the rest.
Task<TunnelResult<void>> NetworkExtensionStore::runEnable(std::shared_ptr<NetworkExtensionStore> self) {
    auto manager = self->manager_;
    if (!manager) {
        manager = TunnelProviderManager::make(self->configurations());
        VpnProtocolConfiguration protocol;
        protocol.providerBundleIdentifier = self->providerID_;
        protocol.serverAddress = "HalvoVPN";
        protocol.providerConfiguration = nlohmann::json{{kOwnConfigurationMarker, true}};
        manager->setProtocolConfiguration(std::move(protocol));
        manager->setLocalizedDescription("HalvoVPN");
        manager->setOnDemandEnabled(false);
    }
    manager->setEnabled(true);
    record(DiagnosticEvent::consentRequested);
    // Cleared on every attempt, so the cause always describes only the latest enable.
    self->enableFailureCause_.reset();

    std::optional<PlatformError> error;
    if (self->activation_) {
        auto activated = co_await self->activation_->activate(self->providerID_);
        if (!activated) {
            error = activated.error();
            // The service's own sentences say what the person can do about it.
            if (error->domain == kSystemExtensionErrorDomain && !error->description.empty())
                self->enableFailureCause_ = error->description;
        }
    }
    if (!error) {
        error = co_await awaitCompletion<std::optional<PlatformError>>(
            self->loop(), [&manager](Completion<std::optional<PlatformError>> done) {
                manager->saveToPreferences([done](std::optional<PlatformError> e) { done(std::move(e)); });
            });
    }
    if (!error) {
        error = co_await awaitCompletion<std::optional<PlatformError>>(
            self->loop(), [&manager](Completion<std::optional<PlatformError>> done) {
                manager->loadFromPreferences([done](std::optional<PlatformError> e) { done(std::move(e)); });
            });
    }
    if (error) {
        record(DiagnosticEvent::configurationSaveFailed, error->code);
        // Only the user-cancelled error of the Cocoa domain counts as a refusal; any other error,
        // activation errors included, maps to configurationFailed.
        const bool refused = error->domain == kCocoaErrorDomain && error->code == kCocoaUserCancelledCode;
        co_return failure(TunnelDriverError(refused ? VpnFailure::permissionDenied : VpnFailure::configurationFailed));
    }
    // Stored only after a full success, so a newly built configuration whose save failed is
    // discarded and the next enable builds a fresh one.
    self->manager_ = manager;
    record(DiagnosticEvent::configurationSaved);
    co_return TunnelResult<void>();
}

Task<TunnelResult<void>> NetworkExtensionStore::prepareStart() { return runPrepare(shared_from_this()); }

Task<TunnelResult<void>> NetworkExtensionStore::runPrepare(std::shared_ptr<NetworkExtensionStore> self) {
    // The plug-in build needs no preparation. The direct build activates the system extension
    // before every start and passes an activation error on unchanged as the driver error.
    if (!self->activation_) co_return TunnelResult<void>();
    auto activated = co_await self->activation_->activate(self->providerID_);
    if (!activated) co_return failure(TunnelDriverError(activated.error()));
    co_return TunnelResult<void>();
}

TunnelResult<void> NetworkExtensionStore::start(const std::string& serverID, const std::string& profile) {
    // No manager, or a manager without a connection session, means there is nothing to start and
    // is reported as permissionRequired.
    auto session = manager_ ? manager_->connection() : nullptr;
    if (!session) return failure(TunnelDriverError(VpnFailure::permissionRequired));

    ProviderStartOptions options;
    options.emplace("serverId", StartOptionValue::text(serverID));
    options.emplace("ovpn", StartOptionValue::text(profile));
    auto started = session->startTunnel(options);
    if (!started) return failure(TunnelDriverError(started.error()));

    // Only a start the system took is remembered. A failed write keeps the
    // value in memory for this run, which is all serverID() needs.
    (void)defaults().set(kLastConnectedLocationKey, serverID);
    return {};
}

void NetworkExtensionStore::stop() {
    // With no manager or no session, stop has nothing to act on and returns without effect.
    if (!manager_) return;
    if (auto session = manager_->connection()) session->stopTunnel();
}

std::shared_ptr<TunnelSession> NetworkExtensionStore::connectedSession() const {
    if (!manager_) return nullptr;
    auto session = manager_->connection();
    if (!session || session->status() != VpnStatus::connected) return nullptr;
    return session;
}

void NetworkExtensionStore::requestAtlasTraffic(AtlasCompletion completion) {
    auto session = connectedSession();
    if (!session) {
        completion(std::nullopt);
        return;
    }
    // The completion is shared with the reply handler: a refused send never
    // calls the handler, so it is called here instead, exactly once.
    auto shared = std::make_shared<AtlasCompletion>(std::move(completion));
    // The message is the text's bytes alone, with no terminator. The reply handler may run on
    // whatever thread the session delivers on.
    auto sent = session->sendProviderMessage(bytesOf(kAtlasTrafficMessage), [shared](std::optional<MessageData> reply) {
        (*shared)(std::move(reply));
    });
    if (!sent) (*shared)(std::nullopt);
}

// Does nothing unless the tunnel is connected. The send's result is ignored and no reply handler
// is given.
void NetworkExtensionStore::stopAtlasTraffic() {
    auto session = connectedSession();
    if (!session) return;
    (void)session->sendProviderMessage(bytesOf(kAtlasStopMessage), nullptr);
}

}  // namespace halvo
