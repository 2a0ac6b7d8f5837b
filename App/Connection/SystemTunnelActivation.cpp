/*
 * Turns one system-extension activation request into an awaitable Result<void>. run() checks the
 * remembered state, then builds the request and an ActivationRequest delegate, parks the delegate
 * in request_ and submits the request through the injected or shared manager. The service later
 * reports through the delegate, which posts the first outcome onto the loop. That posted handler
 * clears request_, sets activated_ only on success and resumes the waiting caller. The coroutine
 * holds the activation only weakly, so if it is destroyed while a request waits, the result still
 * reaches the caller.
 */
#include "App/Connection/SystemTunnelActivation.h"

#include <functional>
#include <optional>

#include "Platform/Runtime/Completion.h"
#include "Platform/SystemExtensions/SystemExtensionRequest.h"

namespace halvo {

// The delegate of one activation request. It never acts inside a callback:
// each outcome is handed to `completion` in a later main-loop step, and only
// the first outcome counts, so a service that reports twice is harmless.
class ActivationRequest : public SystemExtensionRequestDelegate {
public:
    using CompletionHandler = std::function<void(std::optional<PlatformError>)>;

    ActivationRequest(MainLoop& loop, CompletionHandler completion)
        : loop_(loop), completion_(std::make_shared<CompletionHandler>(std::move(completion))) {}

    // Any extension already installed under the identifier is replaced by the one being activated,
    // whatever either set of properties says.
    SystemExtensionReplacementAction actionForReplacingExtension(SystemExtensionRequest&,
                                                                 const SystemExtensionProperties&,
                                                                 const SystemExtensionProperties&) override {
        return SystemExtensionReplacementAction::replace;
    }

    // No outcome is reported here: the request stays pending while the user decides, so the
    // awaiting caller keeps waiting.
    void requestNeedsUserApproval(SystemExtensionRequest&) override {}

    void requestDidFinishWithResult(SystemExtensionRequest&, SystemExtensionRequestResult result) override {
        // Only completed counts as success; every other result, such as one that needs a reboot,
        // becomes a failure with code 3328.
        if (result == SystemExtensionRequestResult::completed) {
            complete(std::nullopt);
        } else {
            complete(PlatformError{kCocoaErrorDomain, kCocoaFeatureUnsupportedCode, ""});
        }
    }

    void requestDidFailWithError(SystemExtensionRequest&, const PlatformError& error) override { complete(error); }

private:
    // The posted task holds the shared slot, so it outlives this delegate; std::exchange empties
    // the slot before the call, so a later posted outcome finds it null and is dropped.
    void complete(std::optional<PlatformError> error) {
        loop_.post([completion = completion_, error = std::move(error)] {
            if (!*completion) return;
            auto handler = std::exchange(*completion, nullptr);
            handler(error);
        });
    }

    MainLoop& loop_;
    std::shared_ptr<CompletionHandler> completion_;
};

std::shared_ptr<SystemTunnelActivation> SystemTunnelActivation::make(std::shared_ptr<SystemExtensionManager> manager,
                                                                     MainLoop* loop) {
    // Built with new because the constructor is private, which std::make_shared cannot reach.
    return std::shared_ptr<SystemTunnelActivation>(
        new SystemTunnelActivation(std::move(manager), loop ? *loop : MainLoop::main()));
}

Task<Result<void>> SystemTunnelActivation::activate(std::string identifier) {
    return run(weak_from_this(), std::move(identifier));
}

Task<Result<void>> SystemTunnelActivation::run(std::weak_ptr<SystemTunnelActivation> weak, std::string identifier) {
    auto self = weak.lock();
    // A remembered success answers at once without a request; a pending request makes this call
    // fail with 3072 instead of queueing a second one.
    if (!self || self->activated_) co_return Result<void>();
    if (self->request_) co_return failure(PlatformError{kCocoaErrorDomain, 3072, ""});

    MainLoop& loop = self->loop_;
    Result<void> outcome = co_await awaitCompletion<Result<void>>(loop, [&](Completion<Result<void>> done) {
        auto request = SystemExtensionRequest::activationRequest(identifier, loop);
        // The delegate refers to the activation weakly; only the pending
        // request (below) keeps the delegate alive.
        auto delegate = std::make_shared<ActivationRequest>(loop, [weak, done](std::optional<PlatformError> error) {
            // request_ is cleared before the caller resumes, so a new activate from the caller is
            // allowed; if the activation is gone, only the caller hears the outcome.
            if (auto activation = weak.lock()) {
                activation->request_.reset();
                activation->activated_ = !error.has_value();
            }
            if (error) {
                done(failure(std::move(*error)));
            } else {
                done(Result<void>());
            }
        });
        // Set before submitting, so an activate that arrives while this request is pending sees
        // it.
        self->request_ = delegate;
        request->setDelegate(delegate);
        auto manager = self->manager_ ? self->manager_ : SystemExtensionManager::shared();
        // The waiting call does not keep the activation alive.
        self.reset();
        manager->submitRequest(std::move(request));
    });
    co_return outcome;
}

}  // namespace halvo
