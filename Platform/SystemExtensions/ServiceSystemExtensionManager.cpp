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
    std::fprintf(stderr, "HalvoVPNMac: the tunnel service is not active: %s\n", error.description.c_str());
    failRequest(request, std::move(error));
}

bool saysNotAuthorized(const std::string& text) {
    std::string lowered = text;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    return lowered.find("not authorized") != std::string::npos;
}

std::string lastLine(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' '))
        trimmed.pop_back();
    const auto newline = trimmed.rfind('\n');
    std::string line = newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
    if (line.size() > 300) line.resize(300);
    return line;
}

}  // namespace

void ServiceSystemExtensionManager::submitRequest(std::shared_ptr<SystemExtensionRequest> request) {
    if (!request) return;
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
    if (environment_.serviceNamedByHand && environment_.serviceNamedByHand()) {
        finishRequest(request, SystemExtensionRequestResult::completed);
        return;
    }
    const InstalledSystemExtension installed =
        environment_.inspect ? environment_.inspect(*shipped) : InstalledSystemExtension{};
    const bool sameVersion = installed.bundleVersion && *installed.bundleVersion == shipped->bundleVersion &&
                             installed.bundleShortVersionString == shipped->bundleShortVersionString;
    if (sameVersion && installed.enabled && installed.userMayUse && !environment_.probeService) {
        finishRequest(request, SystemExtensionRequestResult::completed);
        return;
    }
    if (sameVersion && installed.enabled && installed.userMayUse) {
        // Files alone do not make it active: a failed enable leaves them too.
        environment_.probeService([weakSelf = weak_from_this(), request, shipped = *shipped,
                                   installed](std::optional<std::string> failure) {
            auto self = weakSelf.lock();
            if (!self) return;
            if (!failure) {
                finishRequest(request, SystemExtensionRequestResult::completed);
                return;
            }
            self->installOrReplace(request, shipped, installed, true);
        });
        return;
    }
    installOrReplace(request, *shipped, installed, sameVersion);
}

void ServiceSystemExtensionManager::installOrReplace(const std::shared_ptr<SystemExtensionRequest>& request,
                                                     const SystemExtensionProperties& shipped,
                                                     const InstalledSystemExtension& installed, bool sameVersion) {
    if (installed.bundleVersion && !sameVersion) {
        SystemExtensionProperties existing{shipped.bundleIdentifier, *installed.bundleVersion,
                                           installed.bundleShortVersionString, {}};
        askToReplace(request, existing, shipped, [weakSelf = weak_from_this(), request, shipped] {
            if (auto self = weakSelf.lock()) self->install(request, shipped);
        });
        return;
    }
    install(request, shipped);
}

void ServiceSystemExtensionManager::install(const std::shared_ptr<SystemExtensionRequest>& request,
                                            const SystemExtensionProperties& shipped) {
    if (!environment_.systemdRunning || !environment_.systemdRunning()) {
        fail(request, systemExtensionError(SystemExtensionErrorCode::unsupported,
                                           "systemd is not the running init system on this machine, so the HalvoVPN "
                                           "tunnel service cannot be installed."));
        return;
    }
    const auto pkexec = environment_.findPkexec ? environment_.findPkexec() : std::nullopt;
    if (!pkexec) {
        fail(request, systemExtensionError(SystemExtensionErrorCode::approvalUnavailable,
                                           "pkexec is missing (Debian package pkexec), so no administrator can "
                                           "approve the HalvoVPN tunnel service."));
        return;
    }
    const auto helper = environment_.findHelper ? environment_.findHelper() : std::nullopt;
    if (!helper) {
        fail(request, systemExtensionError(SystemExtensionErrorCode::approvalUnavailable,
                                           "HalvoVPN is not installed on this machine (no root-owned installer at " +
                                               std::string(tunnelservice::kHelperPath) +
                                               "), so no administrator can be asked to approve its tunnel service; "
                                               "install the service by hand: run " +
                                               (shipped.url / tunnelservice::kServiceFolder /
                                                tunnelservice::kInstallerFileName)
                                                   .string() +
                                               " as root with --root / --bundle " + shipped.url.string() + "."));
        return;
    }
    callRequestDelegate(request, [](SystemExtensionRequestDelegate& delegate, SystemExtensionRequest& r) {
        delegate.requestNeedsUserApproval(r);
    });
    if (!environment_.runHelper) {
        fail(request, systemExtensionError(SystemExtensionErrorCode::installFailed, "No way to run the installer."));
        return;
    }
    std::vector<std::string> argv{pkexec->string(), helper->string(), "--root", "/", "--bundle", shipped.url.string()};
    environment_.runHelper(std::move(argv), [weakSelf = weak_from_this(), request](HelperExit exit) {
        if (exit.status == 0) {
            if (auto self = weakSelf.lock()) {
                self->afterInstalled(request);
            } else {
                finishRequest(request, SystemExtensionRequestResult::completed);
            }
            return;
        }
        const std::string said = lastLine(exit.errorText);
        // Only a person's answer is a refusal; pkexec ends with 127 too when
        // there is no polkit authority or no agent to ask anyone.
        if (exit.status == kPkexecDismissed || (exit.status == kPkexecNotAuthorized && saysNotAuthorized(exit.errorText))) {
            fail(request, PlatformError{kCocoaErrorDomain, kCocoaUserCancelled,
                                        "The administrator did not approve the HalvoVPN tunnel service."});
            return;
        }
        if (exit.status == kPkexecNotAuthorized) {
            fail(request, systemExtensionError(SystemExtensionErrorCode::approvalUnavailable,
                                               "Nobody could be asked to approve the HalvoVPN tunnel service" +
                                                   (said.empty() ? std::string(".") : ": " + said)));
            return;
        }
        fail(request, systemExtensionError(SystemExtensionErrorCode::installFailed,
                                           "Installing the HalvoVPN tunnel service failed" +
                                               (said.empty() ? std::string(".") : ": " + said)));
    });
}

void ServiceSystemExtensionManager::afterInstalled(const std::shared_ptr<SystemExtensionRequest>& request) {
    if (!environment_.probeService) {
        finishRequest(request, SystemExtensionRequestResult::completed);
        return;
    }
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
