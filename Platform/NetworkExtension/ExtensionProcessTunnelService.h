#pragma once

// ExtensionProcessTunnelService: the tunnel service of the application. Each
// configuration's provider runs in the tunnel extension shipped inside the
// application bundle (ExtensionProcessSession), reached one of two ways:
//  - the system-extension build (the application's Info.json has
//    HalvoVPNDirectMode): the extension runs as the machine's tunnel
//    service, a root systemd service, and sessions connect to its socket:
//    the extension bundle's Info.json key HalvoTunnelServiceSocket, else
//    tunnelservice::kSocketPath; the environment variable
//    HALVO_TUNNEL_SERVICE_SOCKET overrides both (tests, run.sh). The
//    service's admission of this user answers checkAdmission.
//  - otherwise (the plug-in build) the extension process is launched by
//    the application itself.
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
inline constexpr const char* kTunnelServiceSocketInfoKey = "HalvoTunnelServiceSocket";
inline constexpr const char* kTunnelServiceSocketVariable = "HALVO_TUNNEL_SERVICE_SOCKET";

class ExtensionProcessTunnelService : public TunnelService {
public:
    enum class Transport {
        automatic,  // the service in the system-extension build, else launch
        launch,     // the application launches the extension process
        service,    // the machine's tunnel service
    };

    struct Options {
        MainLoop* loop = nullptr;  // MainLoop::main() when null
        Transport transport = Transport::automatic;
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

    // Where the tunnel service of `extensionBundle` listens.
    [[nodiscard]] static std::filesystem::path serviceSocketPath(const std::filesystem::path& extensionBundle);
    [[nodiscard]] bool usesService() const;

    [[nodiscard]] std::shared_ptr<TunnelSession> makeSession(const TunnelSessionTarget& target) override;
    // The tunnel service's greeting, when sessions go through it; the
    // refusal's cause is also told to the person (TunnelServiceNotice.h).
    void checkAdmission(MainLoop& loop, std::function<void(Admission)> completion) override;

private:
    Bundle application_;
    Options options_;
};

}  // namespace halvo
