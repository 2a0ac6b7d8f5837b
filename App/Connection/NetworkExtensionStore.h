#pragma once

// NetworkExtensionStore: the application's tunnel driver over the system's
// tunnel configuration store. It checks that the packet-tunnel extension is
// shipped and entitled, finds this application's own configuration among the
// stored ones, creates, enables and saves it, reports its connection's status
// as a VpnPhase, starts the tunnel with the options "serverId" and "ovpn",
// stops it, remembers the last started server, and sends the atlas provider
// messages. In the direct build (information-dictionary key
// "HalvoVPNDirectMode" present) the extension is a system extension that is
// activated before the configuration is saved and before every start.
//
// Main loop only, except that the atlas reply completion runs wherever the
// session delivers the reply.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/Connection/SystemTunnelActivation.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/NetworkExtension/TunnelConfigurationStore.h"
#include "Platform/NetworkExtension/TunnelProviderManager.h"
#include "Platform/NetworkExtension/TunnelSession.h"
#include "Platform/SystemExtensions/SigningTask.h"
#include "Platform/SystemExtensions/SystemExtensionManager.h"
#include "VpnCore/Engine/TunnelDriver.h"

namespace halvo {

inline constexpr const char* kDirectModeInfoKey = "HalvoVPNDirectMode";
inline constexpr const char* kLastConnectedLocationKey = "halvovpn.lastConnectedLocation";
inline constexpr const char* kOwnConfigurationMarker = "halvovpnV2";
inline constexpr const char* kNetworkExtensionEntitlement = "com.apple.developer.networking.networkextension";
inline constexpr const char* kAtlasTrafficMessage = "atlas-traffic-v4";
inline constexpr const char* kAtlasStopMessage = "atlas-traffic-stop";

// Where the store reaches the system; every empty member means the
// process-wide default, resolved when used.
struct NetworkExtensionStoreEnvironment {
    std::shared_ptr<TunnelConfigurationStore> configurations;  // TunnelConfigurationStore::shared()
    std::shared_ptr<SystemExtensionManager> extensions;        // SystemExtensionManager::shared()
    std::function<std::optional<SigningTask>()> signingTask;   // SigningTask::createFromSelf()
    UserDefaults* defaults = nullptr;                          // UserDefaults::standard()
    NotificationCenter* notifications = nullptr;               // NotificationCenter::defaultCenter()
    MainLoop* loop = nullptr;                                  // MainLoop::main()
};

class NetworkExtensionStore : public TunnelDriver, public std::enable_shared_from_this<NetworkExtensionStore> {
public:
    using AtlasCompletion = std::function<void(std::optional<MessageData>)>;

    [[nodiscard]] static std::shared_ptr<NetworkExtensionStore> make(const Bundle& bundle,
                                                                     NetworkExtensionStoreEnvironment environment = {});
    ~NetworkExtensionStore() override;
    NetworkExtensionStore(const NetworkExtensionStore&) = delete;
    NetworkExtensionStore& operator=(const NetworkExtensionStore&) = delete;

    // The application bundle's identifier (empty when it has none) + ".Tunnel".
    [[nodiscard]] const std::string& providerID() const { return providerID_; }
    [[nodiscard]] bool isDirectBuild() const { return activation_ != nullptr; }
    [[nodiscard]] const std::shared_ptr<SystemTunnelActivation>& activation() const { return activation_; }
    // This application's configuration as last read or saved; null before the
    // first read and after a read that found none.
    [[nodiscard]] const std::shared_ptr<TunnelProviderManager>& manager() const { return manager_; }

    // ---- TunnelDriver ------------------------------------------------------
    [[nodiscard]] bool available() const override;
    [[nodiscard]] VpnPhase state() const override;
    [[nodiscard]] std::optional<std::string> serverID() const override;
    [[nodiscard]] std::function<void()> onChange() const override { return onChange_; }
    void setOnChange(std::function<void()> callback) override { onChange_ = std::move(callback); }
    Task<TunnelResult<bool>> readConfiguration() override;
    Task<TunnelResult<void>> enableConfiguration() override;
    Task<TunnelResult<void>> prepareStart() override;
    [[nodiscard]] TunnelResult<void> start(const std::string& serverID, const std::string& profile) override;
    void stop() override;

    // Why the last enableConfiguration() could not activate the tunnel
    // service, in the service's own words (for instance that it needs a
    // system install); none after a success or another kind of failure.
    [[nodiscard]] const std::optional<std::string>& enableFailureCause() const { return enableFailureCause_; }

    // ---- atlas messages ----------------------------------------------------
    // Sends "atlas-traffic-v4" to a connected tunnel; the completion receives
    // the reply bytes unchanged (nullopt when there is no reply). Not
    // connected, or the send refused: nullopt at once, on the caller's thread.
    void requestAtlasTraffic(AtlasCompletion completion);
    // Sends "atlas-traffic-stop" to a connected tunnel, expecting no reply.
    void stopAtlasTraffic();

private:
    NetworkExtensionStore(const Bundle& bundle, NetworkExtensionStoreEnvironment environment);

    static Task<TunnelResult<bool>> runRead(std::shared_ptr<NetworkExtensionStore> self);
    static Task<TunnelResult<void>> runEnable(std::shared_ptr<NetworkExtensionStore> self);
    static Task<TunnelResult<void>> runPrepare(std::shared_ptr<NetworkExtensionStore> self);

    [[nodiscard]] std::shared_ptr<TunnelConfigurationStore> configurations() const;
    [[nodiscard]] UserDefaults& defaults() const;
    [[nodiscard]] NotificationCenter& notifications() const;
    [[nodiscard]] MainLoop& loop() const;
    [[nodiscard]] bool isOwnConfiguration(const TunnelProviderManager& candidate) const;
    // The known manager's session when its status is connected; else null.
    [[nodiscard]] std::shared_ptr<TunnelSession> connectedSession() const;

    Bundle bundle_;
    std::string providerID_;
    NetworkExtensionStoreEnvironment environment_;
    std::shared_ptr<SystemTunnelActivation> activation_;
    std::shared_ptr<TunnelProviderManager> manager_;
    ObserverToken observer_;
    std::function<void()> onChange_;
    std::optional<std::string> enableFailureCause_;
};

}  // namespace halvo
