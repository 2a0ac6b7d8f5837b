/*
 * Tests the system-extension managers, the bundle path helpers and SigningTask against a temporary
 * application bundle per test. BundledSystemExtensionManager decides from the shipped Info.json
 * and an approval policy; ServiceSystemExtensionManager gets an Environment whose hooks answer
 * from fixture fields that each test sets before activate(). Every request goes through submit,
 * which checks that nothing is heard inside submitRequest and then runs the loop until idle.
 * RecordingDelegate turns each callback into a string, so expectations compare whole call
 * sequences, with failures as "failed <code>".
 */
#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "Platform/SystemExtensions/BundleLocations.h"
#include "Platform/SystemExtensions/SigningTask.h"
#include "Platform/SystemExtensions/SystemExtensionError.h"
#include "Platform/SystemExtensions/SystemExtensionManager.h"
#include "Platform/SystemExtensions/TunnelServiceNames.h"
#include "Platform/SystemExtensions/ServiceSystemExtensionManager.h"
#include "Platform/SystemExtensions/tests/BundledSystemExtensionManager.h"

namespace halvo {
namespace {

// Records every callback with the loop step it arrived in.
class RecordingDelegate : public SystemExtensionRequestDelegate {
public:
    // The callback sequence: "replace old->new", "approval", "completed", "reboot", or "failed
    // <code>".
    std::vector<std::string> calls;
    // The answer given when a different version is active. The default lets replacement go ahead.
    SystemExtensionReplacementAction replacementAnswer = SystemExtensionReplacementAction::replace;
    // The last failure, kept so tests can check its domain, code and description.
    std::optional<PlatformError> error;

    SystemExtensionReplacementAction actionForReplacingExtension(SystemExtensionRequest&,
                                                                 const SystemExtensionProperties& existing,
                                                                 const SystemExtensionProperties& replacement) override {
        calls.push_back("replace " + existing.bundleVersion + "->" + replacement.bundleVersion);
        return replacementAnswer;
    }
    void requestNeedsUserApproval(SystemExtensionRequest&) override { calls.push_back("approval"); }
    void requestDidFinishWithResult(SystemExtensionRequest&, SystemExtensionRequestResult result) override {
        // Any result other than completed is recorded as "reboot".
        calls.push_back(result == SystemExtensionRequestResult::completed ? "completed" : "reboot");
    }
    void requestDidFailWithError(SystemExtensionRequest&, const PlatformError& e) override {
        calls.push_back("failed " + std::to_string(e.code));
        error = e;
    }
};

class SystemExtensionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name carries the pid and the test's name, so concurrent runs and separate
        // tests never share a bundle. remove_all clears what an aborted earlier run left.
        app_ = std::filesystem::temp_directory_path() /
               ("halvo-sysext-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".app");
        std::filesystem::remove_all(app_);
        std::filesystem::create_directories(app_);
        writeJson(app_ / "Info.json", {{"CFBundleIdentifier", "com.example.app"}});
    }
    void TearDown() override { std::filesystem::remove_all(app_); }

    static void writeJson(const std::filesystem::path& file, const nlohmann::json& value) {
        std::filesystem::create_directories(file.parent_path());
        // Creates missing parent folders and writes compact JSON.
        std::ofstream(file) << value.dump();
    }
    void shipExtension(const nlohmann::json& info, const std::string& identifier = "com.example.app.Tunnel") {
        // The default identifier matches the one submit requests, so a plain shipExtension makes
        // that request findable.
        writeJson(systemExtensionPath(Bundle(app_), identifier) / "Info.json", info);
    }

    std::vector<std::string> submit(SystemExtensionManager& manager,
                                    const std::shared_ptr<RecordingDelegate>& delegate,
                                    const std::string& identifier = "com.example.app.Tunnel") {
        // The request is bound to the fixture's loop, so its callbacks arrive only while the loop
        // runs.
        auto request = SystemExtensionRequest::activationRequest(identifier, loop);
        request->setDelegate(delegate);
        manager.submitRequest(request);
        // Every callback must wait for a later loop step.
        EXPECT_TRUE(delegate->calls.empty()) << "no callback may run inside submitRequest()";
        loop.runUntilIdle();
        // Returns a copy of the calls once the loop has nothing left to run.
        return delegate->calls;
    }

    MainLoop loop{MainLoop::Mode::virtualClock};
    std::filesystem::path app_;
};

using Calls = std::vector<std::string>;

TEST_F(SystemExtensionsTest, ExtensionPathIsInsideTheApplicationBundle) {
    EXPECT_EQ(systemExtensionPath(Bundle(app_), "x.Tunnel"),
              app_ / "Contents/Library/SystemExtensions/x.Tunnel.systemextension");
    // builtInPlugInsPath answers for an existing bundle even without a PlugIns folder, but nullopt
    // when the bundle folder itself is missing.
    EXPECT_EQ(builtInPlugInsPath(Bundle(app_)), app_ / "PlugIns");
    EXPECT_EQ(builtInPlugInsPath(Bundle(app_ / "missing.app")), std::nullopt);
    EXPECT_FALSE(openBundle(app_ / "missing").has_value());
}

TEST_F(SystemExtensionsTest, ActivationChecksTheShippedExtension) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> info;  // none: nothing shipped
        Calls expected;
    };
    // An Info.json naming another identifier fails with the same code as no extension at all. An
    // Info.json without an identifier fails with its own code.
    const Case cases[] = {
        {"missing", std::nullopt, {"failed 4"}},
        {"no identifier", nlohmann::json::object(), {"failed 5"}},
        {"other identifier", nlohmann::json{{"CFBundleIdentifier", "com.other.Tunnel"}}, {"failed 4"}},
        {"shipped", nlohmann::json{{"CFBundleIdentifier", "com.example.app.Tunnel"}}, {"completed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without Contents and with a new manager, so nothing shipped or
        // activated carries over.
        std::filesystem::remove_all(app_ / "Contents");
        if (c.info) shipExtension(*c.info);
        auto manager = std::make_shared<BundledSystemExtensionManager>(app_);
        auto delegate = std::make_shared<RecordingDelegate>();
        EXPECT_EQ(submit(*manager, delegate), c.expected);
        // Only a completed request leaves the extension active.
        EXPECT_EQ(manager->activeExtension("com.example.app.Tunnel").has_value(), c.expected == Calls{"completed"});
    }
}

TEST_F(SystemExtensionsTest, ApprovalPolicies) {
    shipExtension({{"CFBundleIdentifier", "com.example.app.Tunnel"}});
    {
        auto manager = std::make_shared<BundledSystemExtensionManager>(app_, SystemExtensionApproval::afterReboot);
        auto delegate = std::make_shared<RecordingDelegate>();
        EXPECT_EQ(submit(*manager, delegate), Calls{"reboot"});
        EXPECT_FALSE(manager->activeExtension("com.example.app.Tunnel"));
    }
    {
        auto manager = std::make_shared<BundledSystemExtensionManager>(app_, SystemExtensionApproval::forbidden);
        auto delegate = std::make_shared<RecordingDelegate>();
        EXPECT_EQ(submit(*manager, delegate), Calls{"failed 10"});
        EXPECT_EQ(delegate->error->domain, kSystemExtensionErrorDomain);
    }
    {
        auto manager = std::make_shared<BundledSystemExtensionManager>(app_, SystemExtensionApproval::needsUserApproval);
        auto first = std::make_shared<RecordingDelegate>();
        auto second = std::make_shared<RecordingDelegate>();
        // Two requests wait together, and one approvePendingRequests call answers both.
        EXPECT_EQ(submit(*manager, first), Calls{"approval"});
        EXPECT_EQ(submit(*manager, second), Calls{"approval"});
        EXPECT_EQ(manager->pendingRequestCount(), 2u);
        manager->approvePendingRequests();
        // Approval is recorded at once, but the delegate hears it only in a later loop step.
        EXPECT_EQ(first->calls.size(), 1u) << "the answer arrives in a later step";
        loop.runUntilIdle();
        EXPECT_EQ(first->calls, (Calls{"approval", "completed"}));
        EXPECT_EQ(second->calls, (Calls{"approval", "completed"}));
        EXPECT_TRUE(manager->activeExtension("com.example.app.Tunnel"));

        auto refused = std::make_shared<RecordingDelegate>();
        // An entry is already active for "other". The request still goes straight to approval,
        // with no replacement question, and denying fails it without activating anything.
        manager->setActiveExtensionForTesting({"other", "", "", {}});
        std::filesystem::remove_all(app_ / "Contents");
        shipExtension({{"CFBundleIdentifier", "other"}}, "other");
        EXPECT_EQ(submit(*manager, refused, "other"), Calls{"approval"});
        manager->denyPendingRequests();
        loop.runUntilIdle();
        EXPECT_EQ(refused->calls, (Calls{"approval", "failed 13"}));
    }
}

TEST_F(SystemExtensionsTest, AnotherActiveVersionIsReplacedOnlyWhenTheDelegateSaysSo) {
    shipExtension({{"CFBundleIdentifier", "com.example.app.Tunnel"}, {"CFBundleVersion", "2"}});
    auto manager = std::make_shared<BundledSystemExtensionManager>(app_);
    // The active version is newer than the shipped one; going down still asks the delegate.
    manager->setActiveExtensionForTesting({"com.example.app.Tunnel", "3", "", {}});

    auto declining = std::make_shared<RecordingDelegate>();
    declining->replacementAnswer = SystemExtensionReplacementAction::cancel;
    // A cancel fails the request and leaves the active version at "3".
    EXPECT_EQ(submit(*manager, declining), (Calls{"replace 3->2", "failed 11"}));
    EXPECT_EQ(manager->activeExtension("com.example.app.Tunnel")->bundleVersion, "3");

    auto replacing = std::make_shared<RecordingDelegate>();
    EXPECT_EQ(submit(*manager, replacing), (Calls{"replace 3->2", "completed"}));
    EXPECT_EQ(manager->activeExtension("com.example.app.Tunnel")->bundleVersion, "2");

    auto same = std::make_shared<RecordingDelegate>();
    // After the replacement, the active version equals the shipped one, so no question is asked.
    EXPECT_EQ(submit(*manager, same), Calls{"completed"}) << "the same version is not a replacement";
}

// The delegate goes out of scope before the loop runs. The queued work must neither crash nor skip
// activation.
TEST_F(SystemExtensionsTest, GoneDelegateHearsNothing) {
    shipExtension({{"CFBundleIdentifier", "com.example.app.Tunnel"}});
    auto manager = std::make_shared<BundledSystemExtensionManager>(app_);
    auto request = SystemExtensionRequest::activationRequest("com.example.app.Tunnel", loop);
    {
        auto delegate = std::make_shared<RecordingDelegate>();
        request->setDelegate(delegate);
        manager->submitRequest(request);
    }
    EXPECT_NO_FATAL_FAILURE(loop.runUntilIdle());
    EXPECT_TRUE(manager->activeExtension("com.example.app.Tunnel")) << "the work is done even if nobody hears it";
}

TEST_F(SystemExtensionsTest, SigningTaskReadsTheBundlesEntitlementsFile) {
    Bundle bundle(app_);
    auto none = SigningTask::forBundle(bundle);
    // A missing entitlements file still gives a task, one that has no entitlements.
    ASSERT_TRUE(none.has_value()) << "no file: a task without entitlements";
    EXPECT_EQ(none->valueForEntitlement("k"), std::nullopt);

    writeJson(app_ / kEntitlementsFileName, {{"k", {"a", "b"}}, {"flag", true}});
    auto task = SigningTask::forBundle(bundle);
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->valueForEntitlement("k"), nlohmann::json({"a", "b"}));
    EXPECT_EQ(task->valueForEntitlement("flag"), nlohmann::json(true));

    // Malformed JSON, an array and a bare string are each refused, so only a JSON object is read
    // as entitlements.
    for (const char* damaged : {"{", "[1]", "\"text\""}) {
        std::ofstream(app_ / kEntitlementsFileName) << damaged;
        EXPECT_FALSE(SigningTask::forBundle(bundle).has_value()) << damaged;
    }
}

// ---- the tunnel service as this machine's system extension -------------------------

class ServiceExtensionTest : public SystemExtensionsTest {
protected:
    void SetUp() override {
        SystemExtensionsTest::SetUp();
        // Versions 7 and 1.7 match the InstalledSystemExtension values the tests use for
        // "installed at this version".
        shipExtension({{"CFBundleIdentifier", "com.example.app.Tunnel"}, {"CFBundleVersion", "7"},
                       {"CFBundleShortVersionString", "1.7"}});
        // Every hook reads the fixture's fields when called, so a test can change them between
        // activate() calls.
        environment.systemdRunning = [this] { return systemd; };
        environment.findPkexec = [this]() -> std::optional<std::filesystem::path> {
            if (!pkexec) return std::nullopt;
            return std::filesystem::path("/usr/bin/pkexec");
        };
        environment.findHelper = [this]() -> std::optional<std::filesystem::path> {
            if (!helper) return std::nullopt;
            return std::filesystem::path(tunnelservice::helperPath());
        };
        environment.inspect = [this](const SystemExtensionProperties&) { return installed; };
        // Records the command line, then reports helperExit in a later loop step instead of inside
        // the call.
        environment.runHelper = [this](std::vector<std::string> argv, std::function<void(HelperExit)> done) {
            helperRuns.push_back(argv);
            loop.post([this, done = std::move(done)] { done(helperExit); });
        };
        environment.serviceNamedByHand = [this] { return byHand; };
        // Counts probes and posts probeFailure in a later step; nullopt means the socket answered.
        environment.probeService = [this](std::function<void(std::optional<std::string>)> done) {
            ++probes;
            loop.post([this, done = std::move(done)] { done(probeFailure); });
        };
    }

    Calls activate() {
        // A new manager and delegate per call; the environment and fixture fields are shared.
        auto manager = std::make_shared<ServiceSystemExtensionManager>(app_, environment);
        delegate = std::make_shared<RecordingDelegate>();
        return submit(*manager, delegate);
    }

    ServiceSystemExtensionManager::Environment environment;
    bool systemd = true;
    bool pkexec = true;
    bool helper = true;
    bool byHand = false;
    // Default-constructed, it reads as not installed (the "not installed" case below).
    InstalledSystemExtension installed;
    // Exit 0 with no output, so the installer succeeds unless a test says otherwise.
    HelperExit helperExit{0, ""};
    // What the probe of the service's socket finds: none, it answered.
    std::optional<std::string> probeFailure;
    int probes = 0;
    std::vector<std::vector<std::string>> helperRuns;
    std::shared_ptr<RecordingDelegate> delegate;
};

TEST_F(ServiceExtensionTest, InstalledAtThisVersionForThisUserIsActiveWithoutAsking) {
    // The right version, the socket on and the user in the group together complete without
    // approval or an installer run.
    installed = InstalledSystemExtension{"7", "1.7", true, true};
    EXPECT_EQ(activate(), (Calls{"completed"}));
    EXPECT_TRUE(helperRuns.empty());
}

TEST_F(ServiceExtensionTest, AnAdministratorApprovesTheShippedInstaller) {
    const auto extension = systemExtensionPath(Bundle(app_), "com.example.app.Tunnel");
    struct Case {
        const char* what;
        InstalledSystemExtension installed;
    };
    // Each case lacks one thing, and each leads to exactly one installer run through pkexec after
    // approval.
    const Case cases[] = {
        {"not installed", {}},
        {"installed but the socket is off", {"7", "1.7", false, true}},
        {"installed but this user is not in the group", {"7", "1.7", true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installed = c.installed;
        helperRuns.clear();
        EXPECT_EQ(activate(), (Calls{"approval", "completed"}));
        ASSERT_EQ(helperRuns.size(), 1u);
        // The installed helper the policy names, never a program of the bundle.
        EXPECT_EQ(helperRuns[0], (std::vector<std::string>{"/usr/bin/pkexec", std::string(tunnelservice::helperPath()),
                                                           "--root", "/", "--bundle", extension.string()}));
    }
}

TEST_F(ServiceExtensionTest, HowTheApprovalEndsDecidesTheFailure) {
    struct Case {
        const char* what;
        HelperExit exit;
        std::string domain;
        int code;
        const char* said;
    };
    // The first three endings share one domain and code. No agent and no authority share another,
    // with pkexec's stderr in the description. Any other exit, even -1, gives a third code, with
    // the installer's own message or "failed.".
    const Case cases[] = {
        {"prompt dismissed", {126, ""}, "NSCocoaErrorDomain", 3072, "did not approve"},
        {"not authorized", {127, "Error: not authorized\n"}, "NSCocoaErrorDomain", 3072, "did not approve"},
        {"refused by an administrator",
         {127, "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n"},
         "NSCocoaErrorDomain", 3072, "did not approve"},
        {"nobody to ask", {127, "Error executing command as another user: No authentication agent found.\n"},
         kSystemExtensionErrorDomain, 15, "No authentication agent found."},
        {"no polkit authority",
         {127, "Error getting authority: Error initializing authority: Could not connect: No such file or directory\n"},
         kSystemExtensionErrorDomain, 15, "Could not connect"},
        {"the installer failed", {5, "installing\nhalvo-tunnel-install: cannot create the group halvovpn\n"},
         kSystemExtensionErrorDomain, 16, "cannot create the group halvovpn"},
        {"the installer could not run", {-1, ""}, kSystemExtensionErrorDomain, 16, "failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        helperExit = c.exit;
        const Calls calls = activate();
        // Every ending is approval followed by exactly one failure.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0], "approval");
        ASSERT_TRUE(delegate->error.has_value());
        EXPECT_EQ(delegate->error->domain, c.domain);
        EXPECT_EQ(delegate->error->code, c.code);
        EXPECT_NE(delegate->error->description.find(c.said), std::string::npos) << delegate->error->description;
    }
}

TEST_F(ServiceExtensionTest, WhatTheMachineLacksIsNamed) {
    // Without systemd, and without pkexec, the failure names what is missing before any installer
    // run.
    systemd = false;
    EXPECT_EQ(activate(), (Calls{"failed 14"}));
    EXPECT_NE(delegate->error->description.find("systemd"), std::string::npos);
    systemd = true;
    pkexec = false;
    EXPECT_EQ(activate(), (Calls{"failed 15"}));
    EXPECT_NE(delegate->error->description.find("pkexec"), std::string::npos);
    // A build that is not installed: the way by hand is named.
    pkexec = true;
    // With no installed helper, the message points to the bundle's own installer and its command
    // line rather than running anything.
    helper = false;
    EXPECT_EQ(activate(), (Calls{"failed 15"}));
    EXPECT_NE(delegate->error->description.find("install the service by hand"), std::string::npos);
    EXPECT_NE(delegate->error->description.find("Service/halvo-tunnel-install as root with --root / --bundle"),
              std::string::npos)
        << delegate->error->description;
    EXPECT_TRUE(helperRuns.empty());

    // Installed under one user's own prefix: no root service can come of it.
    environment.installPrefixCarriesService = [] { return false; };
    // With the helper still missing, a prefix that cannot carry the service is what the message
    // names, and again nothing runs.
    EXPECT_EQ(activate(), (Calls{"failed 15"}));
    EXPECT_NE(delegate->error->description.find("needs a system install"), std::string::npos)
        << delegate->error->description;
    EXPECT_TRUE(helperRuns.empty());
}

TEST_F(ServiceExtensionTest, ActiveMeansTheServiceAnswersOnItsSocket) {
    struct Case {
        const char* what;
        InstalledSystemExtension installed;
        std::optional<std::string> probeFailure;
        Calls calls;
        std::size_t installerRuns;
    };
    // The probe decides the end in every case. An installed service that does not answer fails
    // without a new prompt, and a fresh install is probed after the installer succeeds.
    const Case cases[] = {
        {"installed and answering", {"7", "1.7", true, true}, std::nullopt, {"completed"}, 0},
        // Approved once: a service that does not answer now (restarting,
        // failed) is told with its cause, never approved again.
        {"installed, not answering: no second prompt", {"7", "1.7", true, true}, "connection refused",
         {"failed 17"}, 0},
        {"newly installed and answering", {}, std::nullopt, {"approval", "completed"}, 1},
        {"newly installed, not answering", {}, "no greeting within 10 s", {"approval", "failed 17"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installed = c.installed;
        probeFailure = c.probeFailure;
        helperRuns.clear();
        EXPECT_EQ(activate(), c.calls);
        // The installer runs only where nothing was installed.
        EXPECT_EQ(helperRuns.size(), c.installerRuns);
        if (c.probeFailure) {
            ASSERT_TRUE(delegate->error.has_value());
            // The probe's reason reaches the failure's description unchanged.
            EXPECT_NE(delegate->error->description.find(*c.probeFailure), std::string::npos) << delegate->error->description;
        }
    }
}

TEST_F(ServiceExtensionTest, AnotherInstalledVersionIsReplacedOnlyWhenTheDelegateSaysSo) {
    // Installed 6 against shipped 7 asks the delegate first. Cancel fails with no installer run;
    // replace goes on to approval and one run.
    installed = InstalledSystemExtension{"6", "1.6", true, true};
    auto manager = std::make_shared<ServiceSystemExtensionManager>(app_, environment);
    delegate = std::make_shared<RecordingDelegate>();
    delegate->replacementAnswer = SystemExtensionReplacementAction::cancel;
    EXPECT_EQ(submit(*manager, delegate), (Calls{"replace 6->7", "failed 11"}));
    EXPECT_TRUE(helperRuns.empty());

    delegate = std::make_shared<RecordingDelegate>();
    EXPECT_EQ(submit(*manager, delegate), (Calls{"replace 6->7", "approval", "completed"}));
    EXPECT_EQ(helperRuns.size(), 1u);
}

TEST_F(ServiceExtensionTest, AServiceStartedByHandCountsAsActiveButAnUnshippedOneNever) {
    // A service named by hand completes without the installer, but only while the bundle still
    // ships the extension; without it the request fails before the service is considered.
    byHand = true;
    EXPECT_EQ(activate(), (Calls{"completed"}));
    std::filesystem::remove_all(systemExtensionPath(Bundle(app_), "com.example.app.Tunnel"));
    EXPECT_EQ(activate(), (Calls{"failed 4"}));
    EXPECT_TRUE(helperRuns.empty());
}

}  // namespace
}  // namespace halvo
