#pragma once

// ExtensionProcessTunnelService: the tunnel service of the application. It
// runs each configuration's provider as its own process, the tunnel
// extension shipped inside the application bundle (ExtensionProcessSession).
//
// Where the extension is looked for, in this order (the first bundle whose
// Info.json names the configuration's provider bundle identifier wins):
//   <app>/Contents/Library/SystemExtensions/<identifier>.systemextension/
//   <app>/PlugIns/PacketTunnel.appex/
// and the program inside it is kTunnelExtensionExecutable. A provider that
// is not shipped there (or whose identifier could leave that folder) gets
// no session: the service never runs a program from anywhere else.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Foundation/Bundle.h"
#include "Platform/NetworkExtension/ExtensionProcessSession.h"
#include "Platform/NetworkExtension/TunnelService.h"

namespace halvo {

inline constexpr const char* kTunnelExtensionExecutable = "HalvoVpnSystemTunnel";

class ExtensionProcessTunnelService : public TunnelService {
public:
    struct Options {
        MainLoop* loop = nullptr;  // MainLoop::main() when null
        std::chrono::milliseconds stopAnswerTimeout = ExtensionProcessSession::kStopAnswerTimeout;
        std::chrono::milliseconds exitGrace = ExtensionProcessSession::kExitGrace;
        // Passed to every extension's environment (test builds of the
        // extension read their script from here).
        std::vector<std::pair<std::string, std::string>> environment;
    };

    explicit ExtensionProcessTunnelService(Bundle applicationBundle) : ExtensionProcessTunnelService(std::move(applicationBundle), Options{}) {}
    ExtensionProcessTunnelService(Bundle applicationBundle, Options options)
        : application_(std::move(applicationBundle)), options_(std::move(options)) {}

    // The extension bundle that ships `providerBundleIdentifier`, if any.
    [[nodiscard]] std::optional<std::filesystem::path> extensionBundlePath(
        std::string_view providerBundleIdentifier) const;

    [[nodiscard]] std::shared_ptr<TunnelSession> makeSession(const TunnelSessionTarget& target) override;

private:
    Bundle application_;
    Options options_;
};

}  // namespace halvo
