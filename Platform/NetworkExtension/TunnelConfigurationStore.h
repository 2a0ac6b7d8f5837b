#pragma once

// TunnelConfigurationStore: the machine's store of tunnel configurations for
// this user, kept in one JSON file
// (`$XDG_CONFIG_HOME/HalvoVPN/TunnelConfigurations.json` by default):
//
//   {"configurations": [ {"identifier": "...", "localizedDescription": "...",
//     "enabled": true, "onDemandEnabled": false,
//     "protocol": {"type": "tunnelProvider", "serverAddress": "...",
//                  "providerBundleIdentifier": "...",
//                  "providerConfiguration": {...}}}, ... ]}
//
// Every save rewrites the file atomically (folder created 0700, file 0600);
// values keep their JSON types; entries and keys this code does not know,
// top-level keys too, are kept as they are, and a save changes only the entry
// of the configuration saved (see findStoredConfiguration). The folder is
// opened without following a symbolic link, so nothing is read or written
// through a folder replaced by a link. The file is read on every load, so a
// change by another process is seen at the next load.
//
// The first save of a configuration (one without identifier) asks the
// consent policy; a refusal fails with NSCocoaErrorDomain 3072. A missing file
// reads as no configurations; an unreadable or malformed one (also one nested
// deeper than parseOutsideJson allows) fails loads and saves with
// NEVPNErrorDomain configurationReadWriteFailed and is never
// overwritten, so nothing the user had is lost silently.
//
// Completions run on the main loop, in a later step than the call, never
// inside it. The store also hands out the one TunnelSession of each saved
// tunnel-provider configuration, made by its TunnelService.
//
// Main loop thread only.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/PlatformError.h"
#include "Platform/NetworkExtension/ConfigurationConsent.h"
#include "Platform/NetworkExtension/TunnelConfiguration.h"
#include "Platform/NetworkExtension/TunnelService.h"
#include "Platform/NetworkExtension/TunnelSession.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/Runtime/Result.h"

namespace halvo {

class TunnelConfigurationStore : public std::enable_shared_from_this<TunnelConfigurationStore> {
public:
    struct Options {
        // nullopt keeps the configurations in memory only.
        std::optional<std::filesystem::path> file;
        // Makes the sessions; without one, configurations have no session.
        std::shared_ptr<TunnelService> service;
        ConfigurationConsentPolicy consent = grantingConsentPolicy();
        // Where completions run; MainLoop::main() when null.
        MainLoop* loop = nullptr;
    };

    using LoadAllCompletion = std::function<void(Result<std::vector<TunnelConfiguration>>)>;
    using SaveCompletion = std::function<void(Result<TunnelConfiguration>)>;

    [[nodiscard]] static std::shared_ptr<TunnelConfigurationStore> make(Options options);

    // The process's store at defaultFilePath(), with the granting policy and
    // the extension-process service of the main bundle
    // (ExtensionProcessTunnelService) until setService() replaces it.
    [[nodiscard]] static std::shared_ptr<TunnelConfigurationStore> shared();
    // Replaces the shared store (nullptr: a default one is made again on use).
    static void setSharedForTesting(std::shared_ptr<TunnelConfigurationStore> store);
    [[nodiscard]] static std::optional<std::filesystem::path> defaultFilePath();

    TunnelConfigurationStore(const TunnelConfigurationStore&) = delete;
    TunnelConfigurationStore& operator=(const TunnelConfigurationStore&) = delete;

    [[nodiscard]] const std::optional<std::filesystem::path>& file() const { return options_.file; }
    // Sessions made before keep their service.
    void setService(std::shared_ptr<TunnelService> service) { options_.service = std::move(service); }
    void setConsentPolicy(ConfigurationConsentPolicy consent) { options_.consent = std::move(consent); }

    // Every addressable configuration, in stored order. While the service
    // does not admit this user (TunnelService::checkAdmission), every
    // configuration is answered as not enabled.
    void loadAll(LoadAllCompletion completion);
    // Saves `configuration`: replaces the stored entry with its identifier, or,
    // without identifier, asks for consent and adds it with a new identifier.
    // Answers the configuration as stored. A configuration whose identifier is
    // no longer stored fails with configurationStale; one without protocol, or
    // with text that is not UTF-8, with configurationInvalid.
    void save(TunnelConfiguration configuration, SaveCompletion completion);

    // The session of a saved tunnel-provider configuration (made on first
    // request and kept), or nullptr: unsaved, another protocol type, no
    // provider bundle identifier, or no service.
    [[nodiscard]] std::shared_ptr<TunnelSession> session(const TunnelConfiguration& configuration);

private:
    explicit TunnelConfigurationStore(Options options);

    [[nodiscard]] MainLoop& loop() const { return options_.loop ? *options_.loop : MainLoop::main(); }
    // The stored document (an object whose "configurations" is an array, other
    // top-level keys kept as read), or the read error.
    [[nodiscard]] Result<nlohmann::json> readDocument() const;
    [[nodiscard]] Result<void> writeDocument(const nlohmann::json& document);
    [[nodiscard]] Result<TunnelConfiguration> store(TunnelConfiguration configuration, bool isNew);
    void answer(SaveCompletion completion, Result<TunnelConfiguration> result);

    Options options_;
    nlohmann::json memoryDocument_ = {{"configurations", nlohmann::json::array()}};  // when there is no file
    std::map<std::string, std::shared_ptr<TunnelSession>> sessions_;
};

}  // namespace halvo
