#pragma once

// The names the tunnel system service is known by on a machine: its units,
// socket, group, polkit action and where the installer puts the extension.
// Shared by the installer (halvo-tunnel-install), the installation query
// (TunnelServiceInstallation) and the activation layer. Paths are as seen
// from the machine's root; the installer and the query prefix them with a
// root folder of their own (tests use a scratch tree).

#include <filesystem>
#include <string>
#include <string_view>

namespace halvo::tunnelservice {

inline constexpr std::string_view kSocketUnit = "halvovpn-tunnel.socket";
inline constexpr std::string_view kServiceUnit = "halvovpn-tunnel.service";
// Where the socket unit listens: root's, mode 0666 (the service admits
// members of kGroup by the group database).
inline constexpr std::string_view kSocketPath = "/run/halvovpn-tunnel.sock";
// Members of this group (and root) may start a tunnel.
inline constexpr std::string_view kGroup = "halvovpn";

inline constexpr std::string_view kUnitFolder = "/etc/systemd/system";
// The socket is enabled when kSocketUnit is linked here (what
// `systemctl enable` makes), pointing at kUnitFolder/kSocketUnit.
inline constexpr std::string_view kSocketWantsFolder = "/etc/systemd/system/sockets.target.wants";
inline constexpr std::string_view kPolicyFolder = "/usr/share/polkit-1/actions";
inline constexpr std::string_view kPolicyFile = "com.halvovpn.tunnel.policy";
inline constexpr std::string_view kPolicyActionId = "com.halvovpn.tunnel.install";

// The service's state folder (StateDirectory=halvovpn): what a running
// tunnel changed, the resolver file's original, the diagnostics log.
inline constexpr std::string_view kStateFolder = "/var/lib/halvovpn";

// The installer as an installed application puts it:
// <libexecdir>/halvovpn/halvo-tunnel-install of the prefix the build is
// configured for, root's, so that the polkit action (which names this path)
// matches what pkexec runs. A build that is not installed has none there.
// Defined by the build (InstallLayout.cpp.in, in HalvoSystemExtensions).
[[nodiscard]] std::string_view helperPath();
// The install prefix the build is configured for.
[[nodiscard]] std::string_view installPrefix();
// False when that prefix is one user's own (under a home or temporary
// folder): such an install cannot carry the root tunnel service.
[[nodiscard]] bool installPrefixCarriesService();

// Root-owned folder holding the installed copies of extension bundles.
inline constexpr std::string_view kInstallFolder = "/usr/local/lib/halvovpn";
// Inside an extension bundle: the folder with the units, the policy and the
// installer, and the installer's file name.
inline constexpr std::string_view kServiceFolder = "Service";
inline constexpr std::string_view kInstallerFileName = "halvo-tunnel-install";
// In the shipped service unit, replaced by the installed program's path.
inline constexpr std::string_view kExecutablePlaceholder = "@TUNNEL_EXECUTABLE@";

// kInstallFolder/<identifier>.systemextension
[[nodiscard]] inline std::filesystem::path installedBundlePath(std::string_view identifier) {
    return std::filesystem::path(kInstallFolder) / (std::string(identifier) + ".systemextension");
}
// The installed copy of the installer, which the polkit action names.
[[nodiscard]] inline std::filesystem::path installedInstallerPath(std::string_view identifier) {
    return installedBundlePath(identifier) / kServiceFolder / kInstallerFileName;
}
// `path` (absolute) under `root`: "/" gives `path` itself.
[[nodiscard]] inline std::filesystem::path underRoot(const std::filesystem::path& root,
                                                     const std::filesystem::path& path) {
    return root / path.relative_path();
}

// halvo-tunnel-install's exit codes; each failure also prints one line on
// stderr starting with "halvo-tunnel-install: ".
enum class InstallerExit : int {
    done = 0,              // installed (or already installed) and the user added
    usage = 2,             // wrong arguments
    notRoot = 3,           // not run as root
    badBundle = 4,         // the extension bundle is missing, incomplete or holds a link or special file
    stepFailed = 5,        // a step failed (copy, units, policy, group, systemctl)
    noRequestingUser = 6,  // everything installed, but PKEXEC_UID names no user to add to the group
};

}  // namespace halvo::tunnelservice
