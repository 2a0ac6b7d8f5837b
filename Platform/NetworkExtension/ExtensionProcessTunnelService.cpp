#include "Platform/NetworkExtension/ExtensionProcessTunnelService.h"

#include <unistd.h>

#include <system_error>

namespace halvo {
namespace {

// An identifier that names one folder entry: it becomes part of a path.
bool isPlainName(std::string_view identifier) {
    return !identifier.empty() && identifier != "." && identifier != ".." &&
           identifier.find('/') == std::string_view::npos && identifier.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::filesystem::path> ExtensionProcessTunnelService::extensionBundlePath(
    std::string_view providerBundleIdentifier) const {
    if (!isPlainName(providerBundleIdentifier)) return std::nullopt;
    const auto& app = application_.bundlePath();
    const std::filesystem::path candidates[] = {
        app / "Contents" / "Library" / "SystemExtensions" /
            (std::string(providerBundleIdentifier) + ".systemextension"),
        app / "PlugIns" / "PacketTunnel.appex",
    };
    for (const auto& candidate : candidates) {
        std::error_code error;
        if (!std::filesystem::is_directory(candidate, error)) continue;
        if (Bundle(candidate).bundleIdentifier() != providerBundleIdentifier) continue;
        const auto program = candidate / kTunnelExtensionExecutable;
        if (!std::filesystem::is_regular_file(program, error) || ::access(program.c_str(), X_OK) != 0) continue;
        return candidate;
    }
    return std::nullopt;
}

std::shared_ptr<TunnelSession> ExtensionProcessTunnelService::makeSession(const TunnelSessionTarget& target) {
    auto bundle = extensionBundlePath(target.providerBundleIdentifier);
    if (!bundle) return nullptr;
    ExtensionProcessSession::Options session;
    session.launch.executable = *bundle / kTunnelExtensionExecutable;
    session.launch.bundle = *bundle;
    session.launch.environment = options_.environment;
    session.loop = options_.loop;
    session.stopAnswerTimeout = options_.stopAnswerTimeout;
    session.exitGrace = options_.exitGrace;
    return ExtensionProcessSession::make(std::move(session));
}

}  // namespace halvo
