#pragma once

// ServiceSystemExtensionManager: this machine's system-extension service. A
// packet-tunnel system extension runs here as a root systemd service (units
// on a socket, the extension's program copied to a root-owned place); it is
// active when its units are installed and enabled at the version the
// application ships and the requesting user may use it (member of the
// service's group). Otherwise an administrator approves its installation:
// pkexec runs the installer an installed application keeps at the fixed,
// root-owned helperPath() (the path the polkit action names), which installs
// or replaces the units, creates the group, adds the user and enables the
// socket. A build that is not installed has no such helper: its tunnel
// service is installed by hand (README).
//
// How a request goes, on the request's queue (the main loop):
//  - the shipped extension is looked up as the platform does
//    (shippedSystemExtension); a development run that names the service's
//    socket itself (HALVO_TUNNEL_SERVICE_SOCKET: a service started by hand)
//    counts as active;
//  - installed at this version for this user (by the approved installer or
//    by hand): finished (completed) once the service answers a probe on its
//    socket, else serviceNotAnswering with the probe's cause; the
//    administrator is not asked again while the service is installed;
//  - another version installed: the delegate is asked first; `cancel` fails
//    the request with requestCanceled;
//  - an application installed under one user's own prefix, systemd not
//    the running init (unsupported), or pkexec or the installed helper
//    missing (approvalUnavailable): fails with a message that names what is
//    missing;
//  - else requestNeedsUserApproval, then pkexec runs the installer. Only a
//    dismissed prompt (126) or an administrator's refusal (127, "Not
//    authorized") fails with NSCocoaErrorDomain 3072, the user's refusal;
//    no polkit authority or authentication agent fails as
//    approvalUnavailable, any other end as installFailed with the
//    installer's own last line. Exit 0 finishes the request (completed)
//    only once the service answers the probe (else serviceNotAnswering).
// Every failure's text also goes to standard error, for whoever runs the
// application from a terminal or reads its journal.
// Main loop thread only.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/SystemExtensions/SystemExtensionManager.h"

namespace halvo {

// What a check of the machine found for one extension.
struct InstalledSystemExtension {
    std::optional<std::string> bundleVersion;  // none: not installed
    std::string bundleShortVersionString;
    bool enabled = false;           // units installed, socket enabled
    bool userMayUse = false;        // the requesting user is in the service's group
};

// A finished helper program: its exit status (or -1 when it could not be
// run or was killed) and what it wrote to standard error.
struct HelperExit {
    int status = -1;
    std::string errorText;
};

// What is installed of the tunnel service under `root` for `shipped`, and
// whether `user` may use it.
[[nodiscard]] InstalledSystemExtension inspectInstalledTunnelService(const SystemExtensionProperties& shipped,
                                                                     const std::filesystem::path& root, uid_t user);

class ServiceSystemExtensionManager : public SystemExtensionManager,
                                      public std::enable_shared_from_this<ServiceSystemExtensionManager> {
public:
    // Everything it asks of the machine; tests replace each.
    struct Environment {
        std::function<bool()> systemdRunning;
        std::function<std::optional<std::filesystem::path>()> findPkexec;
        // The installed helper: helperPath() when it is root's and nobody
        // else can change it; none otherwise.
        std::function<std::optional<std::filesystem::path>()> findHelper;
        std::function<InstalledSystemExtension(const SystemExtensionProperties& shipped)> inspect;
        // Runs argv[0] with the arguments; `done` is called on the loop.
        std::function<void(std::vector<std::string> argv, std::function<void(HelperExit)> done)> runHelper;
        // False when the application is installed under one user's own
        // prefix, which cannot carry the root service (default: true).
        std::function<bool()> installPrefixCarriesService;
        // True when a development run names the service's socket itself.
        std::function<bool()> serviceNamedByHand;
        // Connects to the service's socket and waits (on the loop, a few
        // seconds at most) for its greeting: none when it answered, else
        // why not.
        std::function<void(std::function<void(std::optional<std::string> failure)> done)> probeService;
    };


    ServiceSystemExtensionManager(std::filesystem::path applicationBundle, Environment environment)
        : applicationBundle_(std::move(applicationBundle)), environment_(std::move(environment)) {}

    void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override;

private:
    void process(const std::shared_ptr<SystemExtensionRequest>& request);
    void install(const std::shared_ptr<SystemExtensionRequest>& request, const SystemExtensionProperties& shipped);
    void afterInstalled(const std::shared_ptr<SystemExtensionRequest>& request);
    void installOrReplace(const std::shared_ptr<SystemExtensionRequest>& request, const SystemExtensionProperties& shipped,
                          const InstalledSystemExtension& installed, bool sameVersion);

    std::filesystem::path applicationBundle_;
    Environment environment_;
};

}  // namespace halvo
