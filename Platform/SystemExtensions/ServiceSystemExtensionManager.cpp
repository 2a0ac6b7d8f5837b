/*
 * Carries out one request to make the packet-tunnel system extension active, step by step on the
 * request's queue. submitRequest hands the request to process, which finishes it at once when the
 * service is named by hand or already installed and approved at the shipped version, after a probe
 * where one is given. Otherwise installOrReplace asks the delegate before replacing another
 * installed version, and install checks the machine and runs the installer through pkexec.
 * afterInstalled then probes the new service. Every outcome reaches the delegate through the
 * posted callbacks of RequestCallbacks.h, and every failure is also printed to standard error by
 * fail.
 */
#include "Platform/SystemExtensions/ServiceSystemExtensionManager.h"

#include "Platform/SystemExtensions/RequestCallbacks.h"
#include "Platform/SystemExtensions/SystemExtensionError.h"
#include "Platform/SystemExtensions/TunnelServiceNames.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace halvo {
namespace {

constexpr int kCocoaUserCancelled = 3072;

// pkexec's own exit statuses.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// The failure, also on standard error: the person reads only the fixed
// texts of the application's failure codes.
void fail(const std::shared_ptr<SystemExtensionRequest>& request, PlatformError error) {
    // The message is printed before the failure is posted, so it appears even when the delegate is
    // already gone and hears nothing.
    std::fprintf(stderr, "HalvoVPNMac: the tunnel service is not active: %s\n", error.description.c_str());
    failRequest(request, std::move(error));
}

bool saysNotAuthorized(const std::string& text) {
    std::string lowered = text;
    // Lowercasing first lets "Not authorized", "NOT AUTHORIZED" and "not authorized" all match;
    // the cast through unsigned char keeps tolower defined for bytes above 127.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    return lowered.find("not authorized") != std::string::npos;
}

std::string lastLine(const std::string& text) {
    std::string trimmed = text;
    // Trailing newlines, carriage returns and spaces go first, so text ending in "\n" still yields
    // its last written line rather than an empty one.
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' '))
        trimmed.pop_back();
    const auto newline = trimmed.rfind('\n');
    // For "warning: x\nError: bad\n" the trimmed text is "warning: x\nError: bad" and the line is
    // "Error: bad"; text without any newline is returned whole.
    std::string line = newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
    // The line is cut to 300 characters because it is put into the failure's description shown to
    // the person.
    if (line.size() > 300) line.resize(300);
    return line;
}

}  // namespace

void ServiceSystemExtensionManager::submitRequest(std::shared_ptr<SystemExtensionRequest> request) {
    // A null request is dropped without any callback, since there is no delegate to tell.
    if (!request) return;
    // Processing runs in a later step of the request's queue, never inside submitRequest; the weak
    // pointer means a manager destroyed before that step drops the request and its delegate hears
    // nothing.
    request->queue().post([weakSelf = weak_from_this(), request] {
        if (auto self = weakSelf.lock()) self->process(request);
    });
}

void ServiceSystemExtensionManager::process(const std::shared_ptr<SystemExtensionRequest>& request) {
    auto shipped = shippedSystemExtension(applicationBundle_, request->identifier());
    if (!shipped) {
        fail(request, shipped.error());
        return;
    }
    // A development run that names the service's socket by hand counts as active before anything
    // installed is inspected.
    if (environment_.serviceNamedByHand && environment_.serviceNamedByHand()) {
        finishRequest(request, SystemExtensionRequestResult::completed);
        return;
    }
    // Without an inspect function the extension counts as not installed, because bundleVersion
    // stays empty and sameVersion becomes false.
    const InstalledSystemExtension installed =
        environment_.inspect ? environment_.inspect(*shipped) : InstalledSystemExtension{};
    // Both version strings must match. An installed bundleVersion of "5" with short version "1.1"
    // against a shipped "5" and "1.2" is not the same version, so the delegate is asked about
    // replacing it.
    const bool sameVersion = installed.bundleVersion && *installed.bundleVersion == shipped->bundleVersion &&
                             installed.bundleShortVersionString == shipped->bundleShortVersionString;
    // Without a probe function, installed, enabled and usable at this version is taken as active
    // with no check of the socket.
    if (sameVersion && installed.enabled && installed.userMayUse && !environment_.probeService) {
        finishRequest(request, SystemExtensionRequestResult::completed);
        return;
    }
    if (sameVersion && installed.enabled && installed.userMayUse) {
        // Installed and approved for this user: the administrator is never
        // asked again while it stays so. A service that does not answer now
        // (restarting, or failed) is a cause to tell, not a reason to install
        // it once more.
        environment_.probeService([weakSelf = weak_from_this(), request](std::optional<std::string> failure) {
            // When the manager is gone by the time the probe answers, the request is left without
            // an answer.
            if (!weakSelf.lock()) return;
            if (!failure) {
                finishRequest(request, SystemExtensionRequestResult::completed);
                return;
            }
            fail(request, systemExtensionError(SystemExtensionErrorCode::serviceNotAnswering,
                                               "The HalvoVPN tunnel service is installed but does not answer (" +
                                                   *failure +
                                                   "); try again in a moment, or ask an administrator to look at "
                                                   "journalctl -u halvovpn-tunnel.service."));
        });
        return;
    }
    // This path is reached when nothing is installed, when another version is installed, or when
    // this version is installed but not enabled or not usable by this user; the last case is
    // reinstalled without asking the delegate.
    installOrReplace(request, *shipped, installed, sameVersion);
}

void ServiceSystemExtensionManager::installOrReplace(const std::shared_ptr<SystemExtensionRequest>& request,
                                                     const SystemExtensionProperties& shipped,
                                                     const InstalledSystemExtension& installed, bool sameVersion) {
    // Only a different installed version needs the delegate's consent. An installed copy without a
    // version, or the same version that is not enabled or not usable, is installed directly.
    if (installed.bundleVersion && !sameVersion) {
        SystemExtensionProperties existing{shipped.bundleIdentifier, *installed.bundleVersion,
                                           installed.bundleShortVersionString, {}};
        // shipped is captured by value because the reference passed in does not outlive this call,
        // and the install runs only after the delegate answers in a later step.
        askToReplace(request, existing, shipped, [weakSelf = weak_from_this(), request, shipped] {
            if (auto self = weakSelf.lock()) self->install(request, shipped);
        });
        return;
    }
    install(request, shipped);
}

void ServiceSystemExtensionManager::install(const std::shared_ptr<SystemExtensionRequest>& request,
                                            const SystemExtensionProperties& shipped) {
    // When no check of the install prefix is given, the install is assumed to be system-wide and
    // may carry the service.
    const bool systemInstall =
        environment_.installPrefixCarriesService ? environment_.installPrefixCarriesService() : true;
    if (!systemInstall) {
        fail(request, systemExtensionError(SystemExtensionErrorCode::approvalUnavailable,
                                           "HalvoVPN is installed for one user only (under " +
                                               std::string(tunnelservice::installPrefix()) +
                                               "), and its tunnel service needs a system install: install HalvoVPN "
                                               "as root into /usr/local or /usr, or from its Debian package."));
        return;
    }
    // A missing systemdRunning function counts as systemd not running, so the request fails as
    // unsupported rather than going on.
    if (!environment_.systemdRunning || !environment_.systemdRunning()) {
        fail(request, systemExtensionError(SystemExtensionErrorCode::unsupported,
                                           "systemd is not the running init system on this machine, so the HalvoVPN "
                                           "tunnel service cannot be installed."));
        return;
    }
    const auto pkexec = environment_.findPkexec ? environment_.findPkexec() : std::nullopt;
    // The checks run in a fixed order (install prefix, systemd, pkexec, helper), and the first one
    // missing decides the failure and its message.
    if (!pkexec) {
        fail(request, systemExtensionError(SystemExtensionErrorCode::approvalUnavailable,
                                           "pkexec is missing (Debian package pkexec), so no administrator can "
                                           "approve the HalvoVPN tunnel service."));
        return;
    }
    const auto helper = environment_.findHelper ? environment_.findHelper() : std::nullopt;
    // The message names the installer inside the shipped bundle, built from the bundle's URL, the
    // service folder and the installer's file name, so an administrator can run it by hand.
    if (!helper) {
        fail(request, systemExtensionError(SystemExtensionErrorCode::approvalUnavailable,
                                           "The HalvoVPN tunnel service needs a system install: there is no "
                                           "root-owned installer at " +
                                               std::string(tunnelservice::helperPath()) +
                                               ", so no administrator can be asked to approve it. Install HalvoVPN "
                                               "as root into " +
                                               std::string(tunnelservice::installPrefix()) +
                                               " (or from its Debian package), or install the service by hand: run " +
                                               (shipped.url / tunnelservice::kServiceFolder /
                                                tunnelservice::kInstallerFileName)
                                                   .string() +
                                               " as root with --root / --bundle " + shipped.url.string() + "."));
        return;
    }
    // The delegate is told that approval is needed before the installer starts, because pkexec's
    // prompt appears while the installer is starting.
    callRequestDelegate(request, [](SystemExtensionRequestDelegate& delegate, SystemExtensionRequest& r) {
        delegate.requestNeedsUserApproval(r);
    });
    if (!environment_.runHelper) {
        fail(request, systemExtensionError(SystemExtensionErrorCode::installFailed, "No way to run the installer."));
        return;
    }
    // For pkexec at /usr/bin/pkexec this runs: /usr/bin/pkexec <helper> --root / --bundle <bundle
    // path>, so the installer works on the real root and reads the shipped files from the bundle.
    std::vector<std::string> argv{pkexec->string(), helper->string(), "--root", "/", "--bundle", shipped.url.string()};
    environment_.runHelper(std::move(argv), [weakSelf = weak_from_this(), request](HelperExit exit) {
        // On success with the manager gone, the request is finished as completed without the
        // probe, because the probe is reached only through the manager's environment.
        if (exit.status == 0) {
            if (auto self = weakSelf.lock()) {
                self->afterInstalled(request);
            } else {
                finishRequest(request, SystemExtensionRequestResult::completed);
            }
            return;
        }
        // The last line is taken before the status is examined, so every failure message below can
        // quote what the installer or pkexec last said.
        const std::string said = lastLine(exit.errorText);
        // Only a person's answer is a refusal; pkexec ends with 127 too when
        // there is no polkit authority or no agent to ask anyone.
        if (exit.status == kPkexecDismissed || (exit.status == kPkexecNotAuthorized && saysNotAuthorized(exit.errorText))) {
            // The refusal is reported in the Cocoa error domain with the user-cancelled code
            // rather than as a system-extension error, so callers can treat it like the platform's
            // own cancellation.
            fail(request, PlatformError{kCocoaErrorDomain, kCocoaUserCancelled,
                                        "The administrator did not approve the HalvoVPN tunnel service."});
            return;
        }
        // Status 127 without that text means nobody could be asked, for example when there is no
        // polkit authority or authentication agent.
        if (exit.status == kPkexecNotAuthorized) {
            fail(request, systemExtensionError(SystemExtensionErrorCode::approvalUnavailable,
                                               "Nobody could be asked to approve the HalvoVPN tunnel service" +
                                                   (said.empty() ? std::string(".") : ": " + said)));
            return;
        }
        // Every other status lands here, including -1 when the installer could not be run or was
        // killed.
        fail(request, systemExtensionError(SystemExtensionErrorCode::installFailed,
                                           "Installing the HalvoVPN tunnel service failed" +
                                               (said.empty() ? std::string(".") : ": " + said)));
    });
}

void ServiceSystemExtensionManager::afterInstalled(const std::shared_ptr<SystemExtensionRequest>& request) {
    // Without a probe function, a successful install finishes the request at once.
    if (!environment_.probeService) {
        finishRequest(request, SystemExtensionRequestResult::completed);
        return;
    }
    // The callback captures only the request, so the probe's answer still reaches the delegate
    // even if the manager is destroyed while it waits.
    environment_.probeService([request](std::optional<std::string> failure) {
        if (!failure) {
            finishRequest(request, SystemExtensionRequestResult::completed);
            return;
        }
        fail(request, systemExtensionError(SystemExtensionErrorCode::serviceNotAnswering,
                                           "The HalvoVPN tunnel service was installed but does not answer: " + *failure));
    });
}

}  // namespace halvo
