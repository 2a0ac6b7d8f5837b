#pragma once

// TunnelProviderManager: one tunnel-provider configuration of this
// application as an editable object: load all from the configuration store,
// change properties in memory, save, reload. Its connection is the
// configuration's TunnelSession.
//
//   TunnelProviderManager::loadAllFromPreferences(store, [](auto managers, auto error) { ... });
//   auto manager = TunnelProviderManager::make(store);
//   manager->setProtocolConfiguration(protocol);
//   manager->setEnabled(true);
//   manager->saveToPreferences([manager](std::optional<PlatformError> error) { ... });
//
// Completions run on the main loop, never inside the call. Main loop only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/PlatformError.h"
#include "Platform/NetworkExtension/TunnelConfiguration.h"
#include "Platform/NetworkExtension/TunnelConfigurationStore.h"
#include "Platform/NetworkExtension/TunnelSession.h"
#include "Platform/NetworkExtension/VpnStatus.h"

namespace halvo {

class TunnelProviderManager : public std::enable_shared_from_this<TunnelProviderManager> {
public:
    using Managers = std::vector<std::shared_ptr<TunnelProviderManager>>;
    // A list (possibly empty) and no error, or no list and the error.
    using LoadAllCompletion = std::function<void(std::optional<Managers>, std::optional<PlatformError>)>;
    using Completion = std::function<void(std::optional<PlatformError>)>;

    // A new, unsaved manager: no identifier, no protocol, not enabled.
    [[nodiscard]] static std::shared_ptr<TunnelProviderManager> make(
        std::shared_ptr<TunnelConfigurationStore> store = TunnelConfigurationStore::shared());
    // Every configuration of the store, in stored order.
    static void loadAllFromPreferences(std::shared_ptr<TunnelConfigurationStore> store, LoadAllCompletion completion);

    TunnelProviderManager(const TunnelProviderManager&) = delete;
    TunnelProviderManager& operator=(const TunnelProviderManager&) = delete;

    [[nodiscard]] const TunnelConfiguration& configuration() const { return configuration_; }
    [[nodiscard]] const std::optional<std::string>& identifier() const { return configuration_.identifier; }

    [[nodiscard]] const std::optional<VpnProtocolConfiguration>& protocolConfiguration() const {
        return configuration_.protocolConfiguration;
    }
    void setProtocolConfiguration(std::optional<VpnProtocolConfiguration> protocol) {
        configuration_.protocolConfiguration = std::move(protocol);
    }
    [[nodiscard]] const std::string& localizedDescription() const { return configuration_.localizedDescription; }
    void setLocalizedDescription(std::string text) { configuration_.localizedDescription = std::move(text); }
    [[nodiscard]] bool isOnDemandEnabled() const { return configuration_.onDemandEnabled; }
    void setOnDemandEnabled(bool enabled) { configuration_.onDemandEnabled = enabled; }
    [[nodiscard]] bool isEnabled() const { return configuration_.enabled; }
    void setEnabled(bool enabled) { configuration_.enabled = enabled; }

    // The configuration's tunnel session; nullptr while the manager is not
    // saved, for another protocol type, or when no service runs its provider.
    [[nodiscard]] std::shared_ptr<TunnelSession> connection() const;
    // The connection's status; `invalid` without a connection.
    [[nodiscard]] VpnStatus connectionStatus() const;

    // Saves the properties; the first save gives the manager its identifier
    // (and may ask the user's consent).
    void saveToPreferences(Completion completion);
    // Replaces the properties by the stored ones. An unsaved manager, or one
    // whose configuration is gone, fails with configurationStale.
    void loadFromPreferences(Completion completion);

private:
    TunnelProviderManager(std::shared_ptr<TunnelConfigurationStore> store, TunnelConfiguration configuration)
        : store_(std::move(store)), configuration_(std::move(configuration)) {}

    std::shared_ptr<TunnelConfigurationStore> store_;
    TunnelConfiguration configuration_;
};

}  // namespace halvo
