/*
 * SetUp gives each test its own folder, named by process id and test name, and writes the app,
 * appex and system-extension bundles there. It then builds defaults, the fake tunnel service and a
 * TunnelConfigurationStore on the fixture's loop. Consent is answered through consentGranted,
 * consentHeld and heldConsent. makeStore assembles a NetworkExtensionStore from the same pieces
 * plus the FakeSystemExtensionManager. Tests drive tasks with run or finish and read recorded
 * diagnostics with takeEvents; TearDown drains the loop before it removes the observer and the
 * folder.
 */
#pragma once

// A desktop application on a virtual-clock main loop with its tunnel
// configuration store, user defaults and bundle in a temporary folder, an
// in-process tunnel service, and every diagnostics event recorded as text
// ("event" or "event:code").

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "App/Connection/NetworkExtensionStore.h"
#include "Platform/NetworkExtension/tests/FakeTunnelSession.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/Runtime/Task.h"
#include "Platform/SystemExtensions/SystemExtensionManager.h"
#include "VpnCore/Diagnostics/DiagnosticLog.h"

namespace halvo {

inline constexpr const char* kTestAppID = "com.example.HalvoVPN";
inline constexpr const char* kTestProviderID = "com.example.HalvoVPN.Tunnel";

// Submitted requests wait for the test, which plays the service.
class FakeSystemExtensionManager : public SystemExtensionManager {
public:
    // Every submitted request, in order; a test reaches a request's delegate by index and reports
    // success or failure on it as the service would.
    std::vector<std::shared_ptr<SystemExtensionRequest>> requests;
    void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override { requests.push_back(request); }
    // Uses at, so an index past the submitted requests throws instead of reading past the end.
    [[nodiscard]] std::shared_ptr<SystemExtensionRequestDelegate> delegate(std::size_t i = 0) const {
        return requests.at(i)->delegate();
    }
};

class ConnectionTest : public ::testing::Test {
protected:
    using Texts = std::vector<std::string>;

    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("halvo-connection-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes leftovers from an earlier run with the same pid and test name, so the store and
        // defaults start empty.
        std::filesystem::remove_all(dir_);
        app_ = dir_ / "HalvoVPN.app";
        writeInfo(app_, {{"CFBundleIdentifier", kTestAppID}});
        writeInfo(app_ / "PlugIns" / "PacketTunnel.appex", {{"CFBundleIdentifier", kTestProviderID}});
        writeInfo(app_ / "Contents/Library/SystemExtensions" / (std::string(kTestProviderID) + ".systemextension"),
                  {{"CFBundleIdentifier", kTestProviderID}});
        // These are what signingTask returns; a test can replace them before makeStore, for
        // example with the system-extension provider type.
        entitlements = nlohmann::json{{kNetworkExtensionEntitlement, {"packet-tunnel-provider"}}};

        defaults_ = std::make_unique<UserDefaults>(dir_ / "defaults.json");
        service = std::make_shared<FakeTunnelService>(loop);
        TunnelConfigurationStore::Options options;
        options.file = dir_ / "TunnelConfigurations.json";
        options.service = service;
        // Counts every ask. With consentHeld set, the decision is parked in heldConsent for the
        // test to call later; otherwise consentGranted answers at once.
        options.consent = [this](const TunnelConfiguration& c, std::function<void(bool)> decide) {
            ++consentAsked;
            if (consentHeld) {
                heldConsent = std::move(decide);
            } else {
                decide(consentGranted);
            }
        };
        options.loop = &loop;
        configurations = TunnelConfigurationStore::make(std::move(options));

        DiagnosticLog::setObserverForTesting(
            [this](DiagnosticEvent event, std::optional<std::int64_t> code, const DiagnosticMetrics&) {
                std::string text(diagnosticEventName(event));
                if (code) text += ":" + std::to_string(*code);
                events.push_back(text);
            });
    }

    void TearDown() override {
        // Runs pending posts before the observer is removed and the folder deleted, so those posts
        // still find both.
        loop.runUntilIdle();
        DiagnosticLog::setObserverForTesting(nullptr);
        std::filesystem::remove_all(dir_);
    }

    static void writeInfo(const std::filesystem::path& bundle, const nlohmann::json& info) {
        std::filesystem::create_directories(bundle);
        std::ofstream(bundle / "Info.json") << info.dump();
    }

    // The application bundle, with the direct-build key when asked.
    Bundle appBundle(bool direct = false) {
        nlohmann::json info = {{"CFBundleIdentifier", kTestAppID}};
        if (direct) info[kDirectModeInfoKey] = false;  // only its presence counts
        writeInfo(app_, info);
        return Bundle(app_);
    }

    std::shared_ptr<NetworkExtensionStore> makeStore(bool direct = false) {
        NetworkExtensionStoreEnvironment environment;
        environment.configurations = configurations;
        environment.extensions = extensions;
        // Setting hasSigningTask to false makes the store see no signing task at all, instead of
        // one with other entitlements.
        environment.signingTask = [this]() -> std::optional<SigningTask> {
            if (!hasSigningTask) return std::nullopt;
            return SigningTask::withEntitlements(entitlements);
        };
        environment.defaults = defaults_.get();
        environment.loop = &loop;
        return NetworkExtensionStore::make(appBundle(direct), std::move(environment));
    }

    // Writes configurations straight into the system's store file.
    void storeConfigurations(const std::vector<nlohmann::json>& list) {
        std::ofstream(dir_ / "TunnelConfigurations.json") << nlohmann::json{{"configurations", list}}.dump();
    }
    // A discarded json as marker leaves the halvovpnV2 setting out; any other value is stored
    // under that key. provider sets the providerBundleIdentifier.
    static nlohmann::json ownEntry(const std::string& id, bool enabled, nlohmann::json marker = true,
                                   const std::string& provider = kTestProviderID) {
        nlohmann::json settings = nlohmann::json::object();
        if (!marker.is_discarded()) settings["halvovpnV2"] = marker;
        return {{"identifier", id},
                {"enabled", enabled},
                {"localizedDescription", "Stored " + id},
                {"protocol",
                 {{"type", "tunnelProvider"}, {"providerBundleIdentifier", provider}, {"serverAddress", "Stored"},
                  {"providerConfiguration", settings}}}};
    }
    nlohmann::json storedFile() const {
        std::ifstream in(dir_ / "TunnelConfigurations.json");
        return nlohmann::json::parse(in);
    }

    template <typename T>
    auto run(Task<T> task) {
        return spawnWithResult(loop, std::move(task));
    }
    // Runs `task` until it finished (within `limit` of virtual time).
    template <typename T>
    T finish(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
        // Runs until idle first, then advances virtual time one second at a time and checks after
        // each step, so a task waiting on a timer finishes once the clock passes it; the default
        // limit of 60 allows at most 60 steps.
        auto slot = run(std::move(task));
        loop.runUntilIdle();
        for (auto waited = std::chrono::seconds(0); !slot->has_value() && waited < limit; waited += std::chrono::seconds(1))
            loop.advance(std::chrono::seconds(1));
        EXPECT_TRUE(slot->has_value()) << "the task did not finish";
        return std::move(**slot);
    }

    Texts takeEvents() { return std::exchange(events, {}); }

    // Declared before installed and before the members that take &loop, so it is built first and
    // destroyed last.
    MainLoop loop{MainLoop::Mode::virtualClock};
    ScopedMainLoop installed{loop};
    std::filesystem::path dir_;
    std::filesystem::path app_;
    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<FakeTunnelService> service;
    std::shared_ptr<TunnelConfigurationStore> configurations;
    // Passed by makeStore as environment.extensions, so tests see every request the store submits.
    std::shared_ptr<FakeSystemExtensionManager> extensions = std::make_shared<FakeSystemExtensionManager>();
    nlohmann::json entitlements;
    bool hasSigningTask = true;
    bool consentGranted = true;
    bool consentHeld = false;
    int consentAsked = 0;
    std::function<void(bool)> heldConsent;
    Texts events;
};

}  // namespace halvo
