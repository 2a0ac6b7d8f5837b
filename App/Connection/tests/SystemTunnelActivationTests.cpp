/*
 * Tests the activation of the tunnel system extension through a fake extension service. activate
 * submits one request, receives its outcome through a delegate, and remembers success for the rest
 * of the object's life. Only one request runs at a time, and an outcome reaches the caller only
 * after the loop runs. A failure or a reboot result leaves the object idle and ready to submit
 * again.
 */
#include "App/Connection/SystemTunnelActivation.h"

#include "App/Connection/tests/ConnectionFixture.h"
#include "Platform/SystemExtensions/tests/BundledSystemExtensionManager.h"

namespace halvo {
namespace {

class SystemTunnelActivationTest : public ConnectionTest {
protected:
    // Built at member initialization from the fixture's service and loop, so each test starts with
    // an activation that has submitted nothing.
    std::shared_ptr<SystemTunnelActivation> activation = SystemTunnelActivation::make(extensions, &loop);

    SystemExtensionRequestDelegate& delegate(std::size_t i) { return *extensions->delegate(i); }
    SystemExtensionRequest& request(std::size_t i) { return *extensions->requests.at(i); }
};

TEST_F(SystemTunnelActivationTest, SecondCallWhilePendingFailsAtOnceAndSuccessIsRememberedForTheProcess) {
    auto first = run(activation->activate(kTestProviderID));
    loop.runUntilIdle();
    ASSERT_EQ(extensions->requests.size(), 1u);
    EXPECT_EQ(request(0).identifier(), kTestProviderID);
    // The request must deliver its callbacks on the fixture's loop.
    EXPECT_EQ(&request(0).queue(), &loop);
    EXPECT_TRUE(activation->isRequestPending());

    delegate(0).requestNeedsUserApproval(request(0));
    // A call made while a request is pending fails immediately with the pending-request error and
    // submits nothing, and the first call stays open.
    auto second = finish(activation->activate(kTestProviderID));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), (PlatformError{kCocoaErrorDomain, 3072, ""}));
    EXPECT_EQ(extensions->requests.size(), 1u) << "nothing submitted while pending";
    EXPECT_FALSE(first->has_value());

    delegate(0).requestDidFinishWithResult(request(0), SystemExtensionRequestResult::completed);
    EXPECT_TRUE(activation->isRequestPending()) << "the delegate never acts inside the callback";
    loop.runUntilIdle();
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE((*first)->ok());
    EXPECT_TRUE(activation->isActivated());
    EXPECT_FALSE(activation->isRequestPending());

    // Later calls return at once without asking the service, even if the
    // extension is gone from the bundle meanwhile.
    std::filesystem::remove_all(app_ / "Contents");
    // After a success no request is submitted, so removing the bundle's extension has no effect.
    EXPECT_TRUE(finish(activation->activate(kTestProviderID)).ok());
    EXPECT_EQ(extensions->requests.size(), 1u);
}

TEST_F(SystemTunnelActivationTest, RebootResultAndServiceErrorsLeaveItIdleForANewRequest) {
    auto first = run(activation->activate(kTestProviderID));
    loop.runUntilIdle();
    delegate(0).requestDidFinishWithResult(request(0), SystemExtensionRequestResult::willCompleteAfterReboot);
    loop.runUntilIdle();
    ASSERT_TRUE(first->has_value());
    // A reboot result becomes an error, and the object neither counts as activated nor stays
    // pending.
    EXPECT_EQ((*first)->error(), (PlatformError{kCocoaErrorDomain, 3328, ""}));
    EXPECT_FALSE(activation->isActivated());
    EXPECT_FALSE(activation->isRequestPending());

    auto second = run(activation->activate(kTestProviderID));
    loop.runUntilIdle();
    ASSERT_EQ(extensions->requests.size(), 2u);
    const PlatformError serviceError{"OSSystemExtensionErrorDomain", 13, "not approved"};
    delegate(1).requestDidFailWithError(request(1), serviceError);
    loop.runUntilIdle();
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ((*second)->error(), serviceError) << "the service's error passes unchanged";
    EXPECT_FALSE(activation->isActivated());

    // After two failures, a third call submits a third request.
    auto third = run(activation->activate(kTestProviderID));
    loop.runUntilIdle();
    EXPECT_EQ(extensions->requests.size(), 3u);
}

TEST_F(SystemTunnelActivationTest, ReplacementIsAlwaysAnsweredWithReplace) {
    auto pending = run(activation->activate(kTestProviderID));
    loop.runUntilIdle();
    const SystemExtensionProperties newer{kTestProviderID, "9", "9.0", {}};
    const SystemExtensionProperties older{kTestProviderID, "1", "1.0", {}};
    // Replace is answered in both directions, so the order of the versions never matters.
    EXPECT_EQ(delegate(0).actionForReplacingExtension(request(0), newer, older), SystemExtensionReplacementAction::replace);
    EXPECT_EQ(delegate(0).actionForReplacingExtension(request(0), older, newer), SystemExtensionReplacementAction::replace);
    EXPECT_TRUE(activation->isRequestPending());
}

TEST_F(SystemTunnelActivationTest, AServiceThatReportsTwiceCompletesTheCallOnce) {
    auto first = run(activation->activate(kTestProviderID));
    loop.runUntilIdle();
    // The delegate is held directly, so later reports still reach it after the first report has
    // settled the call.
    auto held = extensions->delegate(0);  // the service keeps talking to the old delegate
    held->requestDidFinishWithResult(request(0), SystemExtensionRequestResult::completed);
    held->requestDidFailWithError(request(0), PlatformError{"OSSystemExtensionErrorDomain", 1, "late"});
    held->requestDidFinishWithResult(request(0), SystemExtensionRequestResult::willCompleteAfterReboot);
    // Only the first report counts; the later failure and reboot result neither change the outcome
    // nor clear isActivated.
    loop.runUntilIdle();
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE((*first)->ok());
    EXPECT_TRUE(activation->isActivated()) << "a late failure must not undo the success";
}

TEST_F(SystemTunnelActivationTest, WorksWithTheBundledServiceEndToEnd) {
    auto service = std::make_shared<BundledSystemExtensionManager>(app_, SystemExtensionApproval::needsUserApproval);
    auto real = SystemTunnelActivation::make(service, &loop);
    auto call = run(real->activate(kTestProviderID));
    loop.runUntilIdle();
    // There is no timeout: an hour of virtual time leaves the call open until the pending request
    // is approved.
    EXPECT_FALSE(call->has_value()) << "waits for the user without a time limit";
    loop.advance(std::chrono::hours(1));
    EXPECT_FALSE(call->has_value());
    service->approvePendingRequests();
    loop.runUntilIdle();
    ASSERT_TRUE(call->has_value());
    EXPECT_TRUE((*call)->ok());

    // A new activation over the same service, which now approves automatically, fails for an
    // identifier with no bundled extension and gets the service's code 4.
    auto missing = SystemTunnelActivation::make(service, &loop);
    service->setApproval(SystemExtensionApproval::approved);
    auto failed = finish(missing->activate("com.example.HalvoVPN.Missing"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, 4);
}

}  // namespace
}  // namespace halvo
