/*
 * Wraps one stored tunnel configuration as an editable manager. The static loaders build managers
 * from the store's entries, the setters change the in-memory copy, and save and reload pass that
 * copy to and from the store through asynchronous callbacks. Those callbacks hold the manager
 * weakly, so a pending store call does not keep it alive, and the completion still runs when the
 * manager is gone.
 */
#include "Platform/NetworkExtension/TunnelProviderManager.h"

#include "Platform/NetworkExtension/VpnError.h"

namespace halvo {

std::shared_ptr<TunnelProviderManager> TunnelProviderManager::make(std::shared_ptr<TunnelConfigurationStore> store) {
    // The constructor is private, so make_shared cannot reach it. The empty configuration has no
    // identifier, so the manager counts as unsaved.
    return std::shared_ptr<TunnelProviderManager>(new TunnelProviderManager(std::move(store), {}));
}

void TunnelProviderManager::loadAllFromPreferences(std::shared_ptr<TunnelConfigurationStore> store,
                                                   LoadAllCompletion completion) {
    // The call goes through a copy because the lambda's capture moves from store.
    auto source = store;
    source->loadAll([store = std::move(store), completion = std::move(completion)](
                        Result<std::vector<TunnelConfiguration>> loaded) {
        if (!loaded) {
            completion(std::nullopt, loaded.error());
            return;
        }
        Managers managers;
        for (auto& configuration : *loaded) {
            managers.push_back(
                std::shared_ptr<TunnelProviderManager>(new TunnelProviderManager(store, std::move(configuration))));
        }
        completion(std::move(managers), std::nullopt);
    });
}

std::shared_ptr<TunnelSession> TunnelProviderManager::connection() const {
    return store_->session(configuration_);
}

VpnStatus TunnelProviderManager::connectionStatus() const {
    auto session = connection();
    return session ? session->status() : VpnStatus::invalid;
}

void TunnelProviderManager::saveToPreferences(Completion completion) {
    store_->save(configuration_, [weakSelf = weak_from_this(), completion = std::move(completion)](
                                     Result<TunnelConfiguration> saved) {
        if (!saved) {
            completion(saved.error());
            return;
        }
        // Only the identifier is taken from the stored result. When the manager is already gone,
        // the identifier is dropped, yet the completion still reports success.
        if (auto self = weakSelf.lock()) self->configuration_.identifier = saved->identifier;
        completion(std::nullopt);
    });
}

void TunnelProviderManager::loadFromPreferences(Completion completion) {
    // wanted is a copy taken now, so properties changed before the store answers do not change
    // which entry is looked up.
    store_->loadAll([weakSelf = weak_from_this(), wanted = configuration_,
                     completion = std::move(completion)](Result<std::vector<TunnelConfiguration>> loaded) {
        if (!loaded) {
            completion(loaded.error());
            return;
        }
        if (wanted.identifier) {
            // The same entry a save of this configuration changes, also when
            // another entry repeats its identifier.
            const std::vector<std::optional<TunnelConfiguration>> stored(loaded->begin(), loaded->end());
            if (auto index = findStoredConfiguration(stored, wanted)) {
                if (auto self = weakSelf.lock()) self->configuration_ = std::move((*loaded)[*index]);
                completion(std::nullopt);
                return;
            }
        }
        // Reached both for an unsaved manager, which has no identifier, and when no stored entry
        // matches.
        completion(vpnError(VpnErrorCode::configurationStale, "The configuration is not stored."));
    });
}

}  // namespace halvo
