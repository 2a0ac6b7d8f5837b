#include "Platform/SystemExtensions/ServiceSystemExtensionManager.h"

#include "Platform/SystemExtensions/RequestCallbacks.h"
#include "Platform/SystemExtensions/SystemExtensionError.h"

namespace halvo {
namespace {

constexpr int kCocoaUserCancelled = 3072;

// pkexec's own exit statuses.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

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
        failRequest(request, shipped.error());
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
    if (sameVersion && installed.enabled && installed.userMayUse) {
        finishRequest(request, SystemExtensionRequestResult::completed);
        return;
    }
    if (installed.bundleVersion && !sameVersion) {
        SystemExtensionProperties existing{shipped->bundleIdentifier, *installed.bundleVersion,
                                           installed.bundleShortVersionString, {}};
        askToReplace(request, existing, *shipped, [weakSelf = weak_from_this(), request, shipped = *shipped] {
            if (auto self = weakSelf.lock()) self->install(request, shipped);
        });
        return;
    }
    install(request, *shipped);
}

void ServiceSystemExtensionManager::install(const std::shared_ptr<SystemExtensionRequest>& request,
                                            const SystemExtensionProperties& shipped) {
    if (!environment_.systemdRunning || !environment_.systemdRunning()) {
        failRequest(request, systemExtensionError(SystemExtensionErrorCode::unsupported,
                                           "systemd is not the running init system on this machine, so the HalvoVPN "
                                           "tunnel service cannot be installed."));
        return;
    }
    const auto pkexec = environment_.findPkexec ? environment_.findPkexec() : std::nullopt;
    if (!pkexec) {
        failRequest(request, systemExtensionError(SystemExtensionErrorCode::unsupported,
                                           "pkexec is missing (Debian package pkexec), so no administrator can "
                                           "approve the HalvoVPN tunnel service."));
        return;
    }
    const auto installer = shipped.url / kInstallerPath;
    callRequestDelegate(request, [](SystemExtensionRequestDelegate& delegate, SystemExtensionRequest& r) {
        delegate.requestNeedsUserApproval(r);
    });
    if (!environment_.runHelper) {
        failRequest(request, systemExtensionError(SystemExtensionErrorCode::unknown, "No way to run the installer."));
        return;
    }
    std::vector<std::string> argv{pkexec->string(), installer.string(), "--root", "/", "--bundle", shipped.url.string()};
    environment_.runHelper(std::move(argv), [request](HelperExit exit) {
        if (exit.status == 0) {
            finishRequest(request, SystemExtensionRequestResult::completed);
            return;
        }
        const std::string said = lastLine(exit.errorText);
        if (exit.status == kPkexecDismissed ||
            (exit.status == kPkexecNotAuthorized && said.find("authentication agent") == std::string::npos &&
             said.find("Error executing") == std::string::npos)) {
            failRequest(request, PlatformError{kCocoaErrorDomain, kCocoaUserCancelled,
                                        "The administrator did not approve the HalvoVPN tunnel service."});
            return;
        }
        failRequest(request, systemExtensionError(SystemExtensionErrorCode::unknown,
                                           "Installing the HalvoVPN tunnel service failed" +
                                               (said.empty() ? std::string(".") : ": " + said)));
    });
}

}  // namespace halvo
