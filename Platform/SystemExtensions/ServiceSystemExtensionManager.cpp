#include "Platform/SystemExtensions/ServiceSystemExtensionManager.h"

#include "Platform/SystemExtensions/SystemExtensionError.h"

namespace halvo {
namespace {

constexpr int kCocoaUserCancelled = 3072;

// pkexec's own exit statuses.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

template <typename Call>
void callDelegate(const std::shared_ptr<SystemExtensionRequest>& request, Call call) {
    request->queue().post([request, call = std::move(call)]() mutable {
        if (auto delegate = request->delegate()) call(*delegate, *request);
    });
}

void fail(const std::shared_ptr<SystemExtensionRequest>& request, PlatformError error) {
    callDelegate(request, [error = std::move(error)](SystemExtensionRequestDelegate& delegate,
                                                     SystemExtensionRequest& r) {
        delegate.requestDidFailWithError(r, error);
    });
}

void finish(const std::shared_ptr<SystemExtensionRequest>& request) {
    callDelegate(request, [](SystemExtensionRequestDelegate& delegate, SystemExtensionRequest& r) {
        delegate.requestDidFinishWithResult(r, SystemExtensionRequestResult::completed);
    });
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
        finish(request);
        return;
    }
    const InstalledSystemExtension installed =
        environment_.inspect ? environment_.inspect(*shipped) : InstalledSystemExtension{};
    const bool sameVersion = installed.bundleVersion && *installed.bundleVersion == shipped->bundleVersion &&
                             installed.bundleShortVersionString == shipped->bundleShortVersionString;
    if (sameVersion && installed.enabled && installed.userMayUse) {
        finish(request);
        return;
    }
    if (installed.bundleVersion && !sameVersion) {
        SystemExtensionProperties existing{shipped->bundleIdentifier, *installed.bundleVersion,
                                           installed.bundleShortVersionString, {}};
        request->queue().post([weakSelf = weak_from_this(), request, existing, shipped = *shipped] {
            auto delegate = request->delegate();
            auto self = weakSelf.lock();
            if (!delegate || !self) return;
            if (delegate->actionForReplacingExtension(*request, existing, shipped) !=
                SystemExtensionReplacementAction::replace) {
                fail(request, systemExtensionError(SystemExtensionErrorCode::requestCanceled,
                                                   "The request was cancelled."));
                return;
            }
            self->install(request, shipped);
        });
        return;
    }
    install(request, *shipped);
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
        fail(request, systemExtensionError(SystemExtensionErrorCode::unsupported,
                                           "pkexec is missing (Debian package pkexec), so no administrator can "
                                           "approve the HalvoVPN tunnel service."));
        return;
    }
    const auto installer = shipped.url / kInstallerPath;
    callDelegate(request, [](SystemExtensionRequestDelegate& delegate, SystemExtensionRequest& r) {
        delegate.requestNeedsUserApproval(r);
    });
    if (!environment_.runHelper) {
        fail(request, systemExtensionError(SystemExtensionErrorCode::unknown, "No way to run the installer."));
        return;
    }
    std::vector<std::string> argv{pkexec->string(), installer.string(), "--root", "/", "--bundle", shipped.url.string()};
    environment_.runHelper(std::move(argv), [request](HelperExit exit) {
        if (exit.status == 0) {
            finish(request);
            return;
        }
        const std::string said = lastLine(exit.errorText);
        if (exit.status == kPkexecDismissed ||
            (exit.status == kPkexecNotAuthorized && said.find("authentication agent") == std::string::npos &&
             said.find("Error executing") == std::string::npos)) {
            fail(request, PlatformError{kCocoaErrorDomain, kCocoaUserCancelled,
                                        "The administrator did not approve the HalvoVPN tunnel service."});
            return;
        }
        fail(request, systemExtensionError(SystemExtensionErrorCode::unknown,
                                           "Installing the HalvoVPN tunnel service failed" +
                                               (said.empty() ? std::string(".") : ": " + said)));
    });
}

}  // namespace halvo
