#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "Platform/SystemExtensions/BundleLocations.h"
#include "Platform/SystemExtensions/SigningTask.h"
#include "Platform/SystemExtensions/SystemExtensionError.h"
#include "Platform/SystemExtensions/SystemExtensionManager.h"

namespace halvo {
namespace {

// Records every callback with the loop step it arrived in.
class RecordingDelegate : public SystemExtensionRequestDelegate {
public:
    std::vector<std::string> calls;
    SystemExtensionReplacementAction replacementAnswer = SystemExtensionReplacementAction::replace;
    std::optional<PlatformError> error;

    SystemExtensionReplacementAction actionForReplacingExtension(SystemExtensionRequest&,
                                                                 const SystemExtensionProperties& existing,
                                                                 const SystemExtensionProperties& replacement) override {
        calls.push_back("replace " + existing.bundleVersion + "->" + replacement.bundleVersion);
        return replacementAnswer;
    }
    void requestNeedsUserApproval(SystemExtensionRequest&) override { calls.push_back("approval"); }
    void requestDidFinishWithResult(SystemExtensionRequest&, SystemExtensionRequestResult result) override {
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
        std::ofstream(file) << value.dump();
    }
    void shipExtension(const nlohmann::json& info, const std::string& identifier = "com.example.app.Tunnel") {
        writeJson(systemExtensionPath(Bundle(app_), identifier) / "Info.json", info);
    }

    std::vector<std::string> submit(BundledSystemExtensionManager& manager,
                                    const std::shared_ptr<RecordingDelegate>& delegate,
                                    const std::string& identifier = "com.example.app.Tunnel") {
        auto request = SystemExtensionRequest::activationRequest(identifier, loop);
        request->setDelegate(delegate);
        manager.submitRequest(request);
        EXPECT_TRUE(delegate->calls.empty()) << "no callback may run inside submitRequest()";
        loop.runUntilIdle();
        return delegate->calls;
    }

    MainLoop loop{MainLoop::Mode::virtualClock};
    std::filesystem::path app_;
};

using Calls = std::vector<std::string>;

TEST_F(SystemExtensionsTest, ExtensionPathIsInsideTheApplicationBundle) {
    EXPECT_EQ(systemExtensionPath(Bundle(app_), "x.Tunnel"),
              app_ / "Contents/Library/SystemExtensions/x.Tunnel.systemextension");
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
    const Case cases[] = {
        {"missing", std::nullopt, {"failed 4"}},
        {"no identifier", nlohmann::json::object(), {"failed 5"}},
        {"other identifier", nlohmann::json{{"CFBundleIdentifier", "com.other.Tunnel"}}, {"failed 4"}},
        {"shipped", nlohmann::json{{"CFBundleIdentifier", "com.example.app.Tunnel"}}, {"completed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(app_ / "Contents");
        if (c.info) shipExtension(*c.info);
        auto manager = std::make_shared<BundledSystemExtensionManager>(app_);
        auto delegate = std::make_shared<RecordingDelegate>();
        EXPECT_EQ(submit(*manager, delegate), c.expected);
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
        EXPECT_EQ(submit(*manager, first), Calls{"approval"});
        EXPECT_EQ(submit(*manager, second), Calls{"approval"});
        EXPECT_EQ(manager->pendingRequestCount(), 2u);
        manager->approvePendingRequests();
        EXPECT_EQ(first->calls.size(), 1u) << "the answer arrives in a later step";
        loop.runUntilIdle();
        EXPECT_EQ(first->calls, (Calls{"approval", "completed"}));
        EXPECT_EQ(second->calls, (Calls{"approval", "completed"}));
        EXPECT_TRUE(manager->activeExtension("com.example.app.Tunnel"));

        auto refused = std::make_shared<RecordingDelegate>();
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
    manager->setActiveExtensionForTesting({"com.example.app.Tunnel", "3", "", {}});

    auto declining = std::make_shared<RecordingDelegate>();
    declining->replacementAnswer = SystemExtensionReplacementAction::cancel;
    EXPECT_EQ(submit(*manager, declining), (Calls{"replace 3->2", "failed 11"}));
    EXPECT_EQ(manager->activeExtension("com.example.app.Tunnel")->bundleVersion, "3");

    auto replacing = std::make_shared<RecordingDelegate>();
    EXPECT_EQ(submit(*manager, replacing), (Calls{"replace 3->2", "completed"}));
    EXPECT_EQ(manager->activeExtension("com.example.app.Tunnel")->bundleVersion, "2");

    auto same = std::make_shared<RecordingDelegate>();
    EXPECT_EQ(submit(*manager, same), Calls{"completed"}) << "the same version is not a replacement";
}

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
    ASSERT_TRUE(none.has_value()) << "no file: a task without entitlements";
    EXPECT_EQ(none->valueForEntitlement("k"), std::nullopt);

    writeJson(app_ / kEntitlementsFileName, {{"k", {"a", "b"}}, {"flag", true}});
    auto task = SigningTask::forBundle(bundle);
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->valueForEntitlement("k"), nlohmann::json({"a", "b"}));
    EXPECT_EQ(task->valueForEntitlement("flag"), nlohmann::json(true));

    for (const char* damaged : {"{", "[1]", "\"text\""}) {
        std::ofstream(app_ / kEntitlementsFileName) << damaged;
        EXPECT_FALSE(SigningTask::forBundle(bundle).has_value()) << damaged;
    }
}

}  // namespace
}  // namespace halvo
