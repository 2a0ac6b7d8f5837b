#pragma once

// The work of halvo-tunnel-install: installs the tunnel system service from
// an extension bundle under a root folder. Run as root (through pkexec);
// every step is idempotent and a second run at the same content writes
// nothing. It installs only from a bundle that root or the requesting user
// (PKEXEC_UID) owns and nobody else can write, on a path of such folders
// (a sticky folder such as /tmp may be on the way): the bundle folder is
// opened along that path without following links, and every file is
// checked and copied through one descriptor.
//
//  1. unless the installed copy already matches the bundle, copies the
//     bundle's Info.json, program (CFBundleExecutable),
//     Resources/ and Service/ to kInstallFolder/<identifier>.systemextension,
//     root-owned and writable by root only, refusing a link or special file
//     anywhere in them; the copy is staged beside it and swapped in whole;
//  2. writes the two units into kUnitFolder (ExecStart = the installed
//     program) and the polkit action into kPolicyFolder, from the templates
//     built into this program (ServiceTemplates.h), never from the bundle;
//  3. creates the system group halvovpn (groupadd) when missing;
//  4. enables the socket (its link in sockets.target.wants);
//  5. adds the requesting user (PKEXEC_UID) to the group (usermod); run by
//     hand (no PKEXEC_UID) it adds nobody and says how to;
//  6. with systemd as the running init and root "/": reloads systemd, stops
//     the old service and socket when anything changed, starts the socket.
// Every folder it writes in is reached from the root folder without
// following links and must be root's and not writable by others.
// Single-threaded; runs child programs through `run`.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/SystemExtensions/TunnelServiceNames.h"

namespace halvo {

struct TunnelServiceInstallerOptions {
    std::filesystem::path root;    // absolute
    std::filesystem::path bundle;  // the extension bundle to install from, absolute
    // PKEXEC_UID as given; nullopt when it was not set.
    std::optional<std::string> requestingUid;
    // systemd runs as init and `root` is the machine's root: the running
    // manager is told about the change.
    bool liveSystemd = false;
    // Runs argv (argv[0] an absolute program path) with a clean environment
    // and answers its exit status (-1 when it could not run or was killed).
    std::function<int(const std::vector<std::string>& argv)> run;
};

struct TunnelServiceInstallerOutcome {
    tunnelservice::InstallerExit exit = tunnelservice::InstallerExit::done;
    // One line for people: on failure what failed, else what was done.
    std::string message;
    // Whether anything was written (files, links, group, membership).
    bool changed = false;
};

[[nodiscard]] TunnelServiceInstallerOutcome installTunnelService(const TunnelServiceInstallerOptions& options);

// `--uninstall`: with systemd live, stops the service and its socket; then
// removes the socket's enable link (and its folder when that is left
// empty), both units, the polkit action (unless an installed application's
// installer, helperPath(), is there: the action is that install's), the
// installed copies (kInstallFolder) and the state folder (kStateFolder),
// and reloads systemd. A state folder that still holds a crashed tunnel's
// record or the resolver file's original is kept (the service has not put
// them back) and said so. The group and its members stay. `bundle` is not
// used.
[[nodiscard]] TunnelServiceInstallerOutcome uninstallTunnelService(const TunnelServiceInstallerOptions& options);

// The installer's command line: `--root <dir> --bundle <dir>`, or
// `--root <dir> --uninstall`, paths absolute, each once. nullopt (with
// `error` set) otherwise.
struct TunnelServiceInstallerArguments {
    std::filesystem::path root;
    std::filesystem::path bundle;  // empty with --uninstall
    bool uninstall = false;
};
[[nodiscard]] std::optional<TunnelServiceInstallerArguments> parseTunnelServiceInstallerArguments(
    const std::vector<std::string>& arguments, std::string& error);

}  // namespace halvo
