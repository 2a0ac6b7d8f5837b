/*
 * Finds the tunnel extension bundle for a provider inside the application bundle, decides whether
 * sessions reach the machine's tunnel service or launch the extension themselves, and builds
 * sessions to match. extensionBundlePath gates everything: makeSession returns null without a
 * bundle, and checkAdmission uses it to find the service socket. serviceSocketPath prefers the
 * environment variable, then the extension's Info key, then the fixed default.
 */
#include "Platform/NetworkExtension/ExtensionProcessTunnelService.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "Platform/NetworkExtension/TunnelServiceAdmission.h"
#include "Platform/NetworkExtension/TunnelServiceNotice.h"
#include "Platform/SystemExtensions/TunnelServiceNames.h"

namespace halvo {
namespace {

// Present in the system-extension build's Info.json (its value is not read).
constexpr const char* kSystemExtensionBuildKey = "HalvoVPNDirectMode";

// An identifier that names one folder entry: it becomes part of a path.
bool isPlainName(std::string_view identifier) {
    // Rejects empty names, dot entries, and names holding '/' or NUL, so the identifier cannot add
    // path components or cut the C path short at access().
    return !identifier.empty() && identifier != "." && identifier != ".." &&
           identifier.find('/') == std::string_view::npos && identifier.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::filesystem::path> ExtensionProcessTunnelService::extensionBundlePath(
    std::string_view providerBundleIdentifier) const {
    if (!isPlainName(providerBundleIdentifier)) return std::nullopt;
    const auto& app = application_.bundlePath();
    // Tried in this order. The first candidate that is a directory, names the same identifier and
    // holds an executable program wins.
    const std::filesystem::path candidates[] = {
        app / "Contents" / "Library" / "SystemExtensions" /
            (std::string(providerBundleIdentifier) + ".systemextension"),
        app / "PlugIns" / "PacketTunnel.appex",
    };
    for (const auto& candidate : candidates) {
        std::error_code error;
        // The error_code overloads make a missing or unreadable candidate skip instead of throw.
        if (!std::filesystem::is_directory(candidate, error)) continue;
        // The plug-in path is fixed, so this identifier check is what ties it to the requested
        // provider.
        if (Bundle(candidate).bundleIdentifier() != providerBundleIdentifier) continue;
        const auto program = candidate / kTunnelExtensionExecutable;
        if (!std::filesystem::is_regular_file(program, error) || ::access(program.c_str(), X_OK) != 0) continue;
        return candidate;
    }
    return std::nullopt;
}

std::filesystem::path ExtensionProcessTunnelService::serviceSocketPath(const std::filesystem::path& extensionBundle) {
    // An empty variable counts as unset and falls through to the Info key.
    if (const char* chosen = std::getenv(kTunnelServiceSocketVariable); chosen && *chosen) return chosen;
    if (auto named = Bundle(extensionBundle).stringForInfoKey(kTunnelServiceSocketInfoKey); named && !named->empty())
        return *named;
    return std::filesystem::path(tunnelservice::kSocketPath);
}

bool ExtensionProcessTunnelService::usesService() const {
    switch (options_.transport) {
    case Transport::launch:
        return false;
    case Transport::service:
        return true;
    case Transport::automatic:
        break;
    }
    // In automatic mode only the key's presence matters, not its value.
    return application_.objectForInfoKey(kSystemExtensionBuildKey) != nullptr;
}

void ExtensionProcessTunnelService::checkAdmission(MainLoop& loop, std::function<void(Admission)> completion) {
    if (!usesService()) return TunnelService::checkAdmission(loop, std::move(completion));
    auto identifier = application_.bundleIdentifier();
    // The extension's identifier is the application's plus ".Tunnel". When no bundle is found,
    // admission still asks the default socket.
    auto bundle = extensionBundlePath(identifier.value_or("") + ".Tunnel");
    const auto socket = bundle ? serviceSocketPath(*bundle) : std::filesystem::path(tunnelservice::kSocketPath);
    checkTunnelServiceAdmission(loop, socket, [completion = std::move(completion)](TunnelServiceAdmission answer) {
        // A refusal is shown to the person before the caller hears it.
        if (!answer.admitted) postTunnelServiceNotice(answer.reason, answer.message);
        completion(Admission{answer.admitted, answer.reason, answer.message});
    });
}

std::shared_ptr<TunnelSession> ExtensionProcessTunnelService::makeSession(const TunnelSessionTarget& target) {
    auto bundle = extensionBundlePath(target.providerBundleIdentifier);
    if (!bundle) return nullptr;
    ExtensionProcessSession::Options session;
    // The launch fields are still filled below; with a service socket set, the session launches
    // nothing.
    if (usesService()) session.serviceSocket = serviceSocketPath(*bundle);
    session.launch.executable = *bundle / kTunnelExtensionExecutable;
    session.launch.bundle = *bundle;
    session.launch.environment = options_.environment;
    session.loop = options_.loop;
    session.stopAnswerTimeout = options_.stopAnswerTimeout;
    session.exitGrace = options_.exitGrace;
    return ExtensionProcessSession::make(std::move(session));
}

}  // namespace halvo
