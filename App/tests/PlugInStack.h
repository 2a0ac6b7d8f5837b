#pragma once

// The application's side of a tunnel session as the OpenVPN end-to-end
// tests build it: the built bundle copied in its plug-in form (this process
// launches the extension itself, no tunnel service is involved), and the
// configuration store, the network-extension store and the state machine
// over it, everything kept in the test's own folder.

#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "App/Connection/NetworkExtensionStore.h"
#include "App/tests/TestServerSupport.h"
#include "AtlasModel/tests/AtlasFixtures.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/NetworkExtension/ExtensionProcessTunnelService.h"
#include "Platform/NetworkExtension/TunnelConfigurationStore.h"
#include "Platform/SystemExtensions/SigningTask.h"
#include "VpnCore/Engine/VpnCoordinator.h"

namespace halvo::testserver {

// Copies the built application into `bundle`: its Info.json without the
// system-extension key, and the shipped extension program with its
// Info.json and the fixture country databases at PlugIns/PacketTunnel.appex,
// whose path it answers.
inline std::filesystem::path makePlugInBundle(const std::filesystem::path& bundle) {
    namespace fs = std::filesystem;
    const fs::path shipped = HALVO_SHIPPED_APP_BUNDLE;
    const fs::path extension = HALVO_SHIPPED_TUNNEL_BUNDLE;
    const fs::path appex = bundle / "PlugIns" / "PacketTunnel.appex";
    fs::create_directories(appex / "Resources");
    auto appInfo = nlohmann::json::parse(readFile(shipped / "Info.json"));
    appInfo.erase("HalvoVPNDirectMode");
    std::ofstream(bundle / "Info.json") << appInfo.dump();
    fs::copy_file(extension / kTunnelExtensionExecutable, appex / kTunnelExtensionExecutable);
    fs::copy_file(extension / "Info.json", appex / "Info.json");
    atlas_fixtures::writeTinyResources(appex / "Resources");
    return appex;
}

struct PlugInStack {
    // Declared first: the store keeps a pointer to it.
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<TunnelConfigurationStore> configurations;
    std::shared_ptr<NetworkExtensionStore> store;
    std::shared_ptr<VpnCoordinator> coordinator;
};

// The stack over `bundle`, its files and the extension's data, runtime and
// crash-record folders in `dir` (so parallel runs share nothing).
inline PlugInStack makePlugInStack(MainLoop& loop, const std::filesystem::path& dir,
                                   const std::filesystem::path& bundle) {
    PlugInStack stack;
    TunnelConfigurationStore::Options options;
    options.file = dir / "TunnelConfigurations.json";
    ExtensionProcessTunnelService::Options service;
    service.loop = &loop;
    service.environment = {{"XDG_DATA_HOME", (dir / "data").string()},
                           {"XDG_RUNTIME_DIR", dir.string()},
                           {"RUNTIME_DIRECTORY", (dir / "run").string()}};
    options.service = std::make_shared<ExtensionProcessTunnelService>(Bundle(bundle), std::move(service));
    options.loop = &loop;
    stack.configurations = TunnelConfigurationStore::make(std::move(options));
    stack.defaults = std::make_unique<UserDefaults>(dir / "defaults.json");
    NetworkExtensionStoreEnvironment environment;
    environment.configurations = stack.configurations;
    environment.signingTask = [] {
        return std::optional(
            SigningTask::withEntitlements(nlohmann::json{{kNetworkExtensionEntitlement, {"packet-tunnel-provider"}}}));
    };
    environment.defaults = stack.defaults.get();
    environment.loop = &loop;
    stack.store = NetworkExtensionStore::make(Bundle(bundle), std::move(environment));
    stack.coordinator = VpnCoordinator::create(stack.store, 0.1, 40, 15, &loop);
    return stack;
}

}  // namespace halvo::testserver
