/*
 * Tests the store that finds, creates and enables this application's tunnel configuration and
 * drives its session. Each test builds stores over the fixture's configuration file, entitlements,
 * signing task and loop. It settles the store's asynchronous results with finish or run and checks
 * the records drained by takeEvents. The direct-build suite adds the system-extension activation,
 * which must succeed before a configuration is saved or a start is prepared.
 */
#include "App/Connection/NetworkExtensionStore.h"

#include "App/Connection/tests/ConnectionFixture.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/NetworkExtension/VpnError.h"

namespace halvo {
namespace {

// A discarded JSON value marks an absent value in the case tables. The availability loop tests it
// with is_discarded and then leaves the entitlement key out.
const nlohmann::json kMissing(nlohmann::json::value_t::discarded);

class NetworkExtensionStoreTest : public ConnectionTest {
protected:
    TunnelResult<bool> read(NetworkExtensionStore& store) { return finish(store.readConfiguration()); }
    TunnelResult<void> enable(NetworkExtensionStore& store) { return finish(store.enableConfiguration()); }

    // A store whose own configuration is saved, enabled and read.
    std::shared_ptr<NetworkExtensionStore> readyStore() {
        auto store = makeStore();
        EXPECT_TRUE(enable(*store).ok());
        takeEvents();
        return store;
    }
    std::shared_ptr<FakeTunnelSession> sessionOf(const NetworkExtensionStore& store) {
        return std::dynamic_pointer_cast<FakeTunnelSession>(store.manager()->connection());
    }
};

TEST_F(NetworkExtensionStoreTest, ProviderIdentifierFollowsTheApplicationIdentifier) {
    // The provider identifier follows the bundle's identifier. Once Info holds no identifier, the
    // result is the bare ".Tunnel".
    EXPECT_EQ(makeStore()->providerID(), kTestProviderID);
    writeInfo(app_, nlohmann::json::object());
    // This environment is built by hand with only the configurations and the loop. The store it
    // yields is not a direct build, while makeStore(true) yields one.
    NetworkExtensionStoreEnvironment environment;
    environment.configurations = configurations;
    environment.loop = &loop;
    auto anonymous = NetworkExtensionStore::make(Bundle(app_), environment);
    EXPECT_EQ(anonymous->providerID(), ".Tunnel");
    EXPECT_FALSE(anonymous->isDirectBuild());
    EXPECT_TRUE(makeStore(/*direct=*/true)->isDirectBuild());
}

TEST_F(NetworkExtensionStoreTest, AvailabilityNeedsTheShippedTunnelAndTheMatchingEntitlement) {
    struct Case {
        const char* name;
        bool direct;
        nlohmann::json entitlement;  // discarded: none
        bool signingTask = true;
        bool expected;
    };
    // A plug-in build needs the exact, case-sensitive "packet-tunnel-provider" string inside an
    // array of strings only, plus a signing task. A direct build needs the system-extension
    // variant instead. In each mode, the other mode's string fails.
    const Case cases[] = {
        {"plug-in", false, {"packet-tunnel-provider"}, true, true},
        {"plug-in among others", false, {"app-proxy-provider", "packet-tunnel-provider"}, true, true},
        {"plug-in with system-extension entitlement", false, {"packet-tunnel-provider-systemextension"}, true, false},
        {"plug-in, case differs", false, {"Packet-Tunnel-Provider"}, true, false},
        {"entitlement not an array", false, "packet-tunnel-provider", true, false},
        {"array with a non-string", false, {"packet-tunnel-provider", 1}, true, false},
        {"no entitlement", false, kMissing, true, false},
        {"no signing task", false, {"packet-tunnel-provider"}, false, false},
        {"direct", true, {"packet-tunnel-provider-systemextension"}, true, true},
        {"direct with plug-in entitlement only", true, {"packet-tunnel-provider"}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The entitlements are reset for every case, so a key left by the previous case cannot
        // leak into a case that expects none.
        entitlements = nlohmann::json::object();
        if (!c.entitlement.is_discarded()) entitlements[kNetworkExtensionEntitlement] = c.entitlement;
        hasSigningTask = c.signingTask;
        EXPECT_EQ(makeStore(c.direct)->available(), c.expected);
    }
    // Checking availability only inspects the bundle and the entitlements, so the loop leaves no
    // events.
    EXPECT_TRUE(takeEvents().empty()) << "availability records nothing";
}

TEST_F(NetworkExtensionStoreTest, AvailabilityChecksTheShippedTunnelsIdentifier) {
    auto store = makeStore();
    ASSERT_TRUE(store->available());
    // Rewriting the tunnel's Info with a foreign identifier changes the answer on the same store
    // object.
    writeInfo(app_ / "PlugIns" / "PacketTunnel.appex", {{"CFBundleIdentifier", "com.other.Tunnel"}});
    EXPECT_FALSE(store->available()) << "computed on every read";
    std::filesystem::remove_all(app_ / "PlugIns");
    EXPECT_FALSE(store->available());

    // Direct build: the system extension must sit at its path inside the bundle.
    entitlements[kNetworkExtensionEntitlement] = {"packet-tunnel-provider-systemextension"};
    // PlugIns is already gone, so this store depends only on the system extension under Contents;
    // removing that directory makes it unavailable.
    auto direct = makeStore(true);
    EXPECT_TRUE(direct->available());
    std::filesystem::remove_all(app_ / "Contents");
    EXPECT_FALSE(direct->available());
}

TEST_F(NetworkExtensionStoreTest, BundleWithoutIdentifierMatchesOnlyATunnelNamedDotTunnel) {
    writeInfo(app_, nlohmann::json::object());
    NetworkExtensionStoreEnvironment environment;
    environment.configurations = configurations;
    // A signing task is supplied this time, so availability turns only on the bundle identifiers.
    environment.signingTask = [this]() -> std::optional<SigningTask> { return SigningTask::withEntitlements(entitlements); };
    environment.loop = &loop;
    auto store = NetworkExtensionStore::make(Bundle(app_), environment);
    // With an empty app identifier the provider ID is ".Tunnel", so the shipped tunnel matches
    // only once its own identifier is exactly that.
    EXPECT_FALSE(store->available());
    writeInfo(app_ / "PlugIns" / "PacketTunnel.appex", {{"CFBundleIdentifier", ".Tunnel"}});
    EXPECT_TRUE(store->available());
}

TEST_F(NetworkExtensionStoreTest, NoOwnConfigurationReadsFalseAndCannotStart) {
    // Only a foreign provider's entry is stored. The read therefore finds no own manager, returns
    // false and records configurationRead:0.
    storeConfigurations({ownEntry("other-app", true, true, "com.other.Tunnel")});
    auto store = makeStore();
    auto result = read(*store);
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(*result);
    EXPECT_EQ(store->manager(), nullptr);
    EXPECT_EQ(takeEvents(), Texts{"configurationRead:0"});
    EXPECT_EQ(store->state(), VpnPhase::disconnected);
    // Without a manager, start fails with permissionRequired and no session is involved.
    auto started = store->start("de-1", "profile");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(asVpnFailure(started.error()), VpnFailure::permissionRequired);
}

TEST_F(NetworkExtensionStoreTest, OwnConfigurationIsPickedByMarkerAndEnabledFlag) {
    struct Case {
        const char* name;
        std::vector<nlohmann::json> list;
        std::optional<std::string> picked;
        bool enabled;
    };
    // Among own entries, the first enabled one is picked, and failing that the first own one. The
    // marker must be the boolean true, so "true", 1 and a missing marker all count as foreign. A
    // foreign provider or another protocol type is skipped too.
    const Case cases[] = {
        {"second enabled", {ownEntry("A", false), ownEntry("B", true)}, "B", true},
        {"neither enabled", {ownEntry("A", false), ownEntry("B", false)}, "A", false},
        {"marker false", {ownEntry("A", true, false)}, std::nullopt, false},
        {"marker text", {ownEntry("A", true, "true")}, std::nullopt, false},
        {"marker number", {ownEntry("A", true, 1)}, std::nullopt, false},
        {"marker missing", {ownEntry("A", true, kMissing)}, std::nullopt, false},
        {"another provider", {ownEntry("A", true, true, "com.other.Tunnel")}, std::nullopt, false},
        {"another protocol type",
         {{{"identifier", "A"}, {"enabled", true}, {"protocol", {{"type", "ikev2"}}}}},
         std::nullopt,
         false},
        {"skips foreign before own", {ownEntry("X", true, false), ownEntry("A", false)}, "A", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeConfigurations(c.list);
        auto store = makeStore();
        auto result = read(*store);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(*result, c.enabled);
        // The manager is compared by its identifier. A null manager maps to nullopt, so the cases
        // that pick nothing still compare.
        EXPECT_EQ(store->manager() ? store->manager()->identifier() : std::nullopt, c.picked);
        // The read event carries 1 or 0 for the result, for example "configurationRead:0" when
        // neither entry is enabled.
        EXPECT_EQ(takeEvents(), Texts{std::string("configurationRead:") + (c.enabled ? "1" : "0")});
    }
}

TEST_F(NetworkExtensionStoreTest, ReadFailureIsConfigurationFailedAndKeepsTheKnownManager) {
    storeConfigurations({ownEntry("A", true)});
    auto store = makeStore();
    ASSERT_TRUE(read(*store).ok());
    auto known = store->manager();
    takeEvents();

    // Broken JSON in the stored file makes the next read fail while the store still holds the
    // manager from the first read.
    std::ofstream(dir_ / "TunnelConfigurations.json") << "{damaged";
    auto result = read(*store);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(asVpnFailure(result.error()), VpnFailure::configurationFailed);
    EXPECT_EQ(store->manager(), known);
    // The failure event carries the numeric VpnErrorCode for a read/write failure, and the known
    // manager is not cleared.
    EXPECT_EQ(takeEvents(), Texts{"configurationReadFailed:" +
                                  std::to_string(static_cast<int>(VpnErrorCode::configurationReadWriteFailed))});
}

TEST_F(NetworkExtensionStoreTest, EnableBuildsTheNewConfiguration) {
    auto store = makeStore();
    auto result = enable(*store);
    ASSERT_TRUE(result.ok());
    // A store with no configuration asks for consent exactly once before it saves a new one.
    EXPECT_EQ(consentAsked, 1);
    EXPECT_EQ(takeEvents(), (Texts{"consentRequested", "configurationSaved"}));
    ASSERT_NE(store->manager(), nullptr);

    // These checks cover every field written for a new entry, including on-demand set to off and
    // the halvovpnV2 flag in providerConfiguration.
    const auto stored = storedFile().at("configurations");
    ASSERT_EQ(stored.size(), 1u);
    const auto& entry = stored[0];
    EXPECT_EQ(entry.at("enabled"), true);
    EXPECT_EQ(entry.at("onDemandEnabled"), false);
    EXPECT_EQ(entry.at("localizedDescription"), "HalvoVPN");
    EXPECT_EQ(entry.at("protocol").at("type"), "tunnelProvider");
    EXPECT_EQ(entry.at("protocol").at("providerBundleIdentifier"), kTestProviderID);
    EXPECT_EQ(entry.at("protocol").at("serverAddress"), "HalvoVPN");
    EXPECT_EQ(entry.at("protocol").at("providerConfiguration"), nlohmann::json({{"halvovpnV2", true}}));

    // A fresh store that reads the same file finds the saved entry enabled, so the entry meets the
    // own-configuration rules above.
    auto again = makeStore();
    EXPECT_EQ(*read(*again), true) << "the saved configuration is found again";
}

TEST_F(NetworkExtensionStoreTest, EnableOfAKnownConfigurationOnlySetsItEnabled) {
    storeConfigurations({ownEntry("A", false)});
    auto store = makeStore();
    ASSERT_TRUE(read(*store).ok());
    takeEvents();
    ASSERT_TRUE(enable(*store).ok());
    EXPECT_EQ(consentAsked, 0) << "a stored configuration needs no consent";
    const auto entry = storedFile().at("configurations").at(0);
    EXPECT_EQ(entry.at("enabled"), true);
    // Only the enabled flag changes; the stored description and server address survive the save.
    EXPECT_EQ(entry.at("localizedDescription"), "Stored A");
    EXPECT_EQ(entry.at("protocol").at("serverAddress"), "Stored");
    EXPECT_EQ(takeEvents(), (Texts{"consentRequested", "configurationSaved"}));
}

TEST_F(NetworkExtensionStoreTest, EnableErrorsMapToPermissionDeniedOnlyForUserCancelled) {
    {
        // Refused consent surfaces as permissionDenied, and the newly built manager is discarded.
        consentGranted = false;
        auto store = makeStore();
        auto result = enable(*store);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(asVpnFailure(result.error()), VpnFailure::permissionDenied);
        EXPECT_EQ(store->manager(), nullptr) << "a new manager that failed is dropped";
        // The save-failure event carries the platform error's code.
        EXPECT_EQ(takeEvents(), (Texts{"consentRequested", "configurationSaveFailed:3072"}));
    }
    {
        consentGranted = true;
        // A damaged file with consent granted fails the save with another code, which maps to
        // configurationFailed.
        std::ofstream(dir_ / "TunnelConfigurations.json") << "{damaged";
        auto store = makeStore();
        auto result = enable(*store);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(asVpnFailure(result.error()), VpnFailure::configurationFailed);
        EXPECT_EQ(takeEvents(), (Texts{"consentRequested", "configurationSaveFailed:5"}));
    }
}

TEST_F(NetworkExtensionStoreTest, FailedEnableOfAKnownManagerKeepsItEnabledInMemoryOnly) {
    storeConfigurations({ownEntry("A", false)});
    auto store = makeStore();
    ASSERT_TRUE(read(*store).ok());
    auto known = store->manager();
    // Emptying the file after the read makes saving the known entry fail. The store keeps the same
    // manager, whose enabled flag is already set in memory.
    storeConfigurations({});  // the configuration vanished meanwhile
    auto result = enable(*store);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(asVpnFailure(result.error()), VpnFailure::configurationFailed);
    EXPECT_EQ(store->manager(), known);
    EXPECT_TRUE(known->isEnabled());
}

TEST_F(NetworkExtensionStoreTest, StatusMapsOntoPhases) {
    auto store = readyStore();
    auto session = sessionOf(*store);
    ASSERT_NE(session, nullptr);
    // Raw statuses 0 and 1 both map to disconnected, and 2 through 5 each map to their own phase.
    // Status 6 and any unknown value, such as 42, map to failed.
    const std::pair<int, VpnPhase> table[] = {
        {0, VpnPhase::disconnected}, {1, VpnPhase::disconnected}, {2, VpnPhase::connecting},
        {3, VpnPhase::connected},    {4, VpnPhase::reconnecting}, {5, VpnPhase::disconnecting},
        {6, VpnPhase::failed},       {42, VpnPhase::failed},
    };
    for (const auto& [status, phase] : table) {
        session->setStatusForTesting(static_cast<VpnStatus>(status));
        EXPECT_EQ(store->state(), phase) << status;
    }
}

TEST_F(NetworkExtensionStoreTest, StartSendsTheOptionsAndRemembersTheServerOnlyWhenTaken) {
    auto store = readyStore();
    auto session = sessionOf(*store);
    EXPECT_EQ(store->serverID(), std::nullopt);

    // A start sends exactly two options, serverId and ovpn. It records the server on the store and
    // in the defaults under the last-location key, and the state is connecting at once.
    ASSERT_TRUE(store->start("de-1", "client\nremote x 1194\n").ok());
    ASSERT_EQ(session->starts.size(), 1u);
    const auto& options = session->starts[0];
    EXPECT_EQ(options.size(), 2u);
    EXPECT_EQ(*options.at("serverId").textValue(), "de-1");
    EXPECT_EQ(*options.at("ovpn").textValue(), "client\nremote x 1194\n");
    EXPECT_EQ(store->serverID(), "de-1");
    EXPECT_EQ(defaults_->string(kLastConnectedLocationKey), "de-1");
    EXPECT_EQ(store->state(), VpnPhase::connecting);

    session->endTunnel();
    const PlatformError refusal{"NEVPNErrorDomain", 3, "refused"};
    // A refused start returns the system error wrapped as a TunnelDriverError and keeps de-1 as
    // the remembered server rather than fr-2.
    session->startRefusal = refusal;
    auto refused = store->start("fr-2", "profile");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), TunnelDriverError(refusal)) << "the system's error passes unchanged";
    EXPECT_EQ(store->serverID(), "de-1");
    // Neither start records an event.
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(NetworkExtensionStoreTest, StopReachesTheSessionOnlyWithAKnownManager) {
    auto fresh = makeStore();
    // This store has never read or enabled a configuration, so it has no manager and stop does
    // nothing.
    fresh->stop();  // nothing known: nothing happens
    auto store = readyStore();
    auto session = sessionOf(*store);
    ASSERT_TRUE(store->start("de-1", "p").ok());
    // Each stop reaches the session, including the second on a tunnel that is already stopping, so
    // the count is 2.
    store->stop();
    store->stop();
    EXPECT_EQ(session->stopCount, 2);
    // The disconnected state shows only after the loop runs.
    loop.runUntilIdle();
    EXPECT_EQ(store->state(), VpnPhase::disconnected);
}

// The driver contract the state machine relies on: a stop may come while the
// tunnel is already down (a late-start stop, a repeated disconnect).
TEST_F(NetworkExtensionStoreTest, StopOnADownTunnelChangesNothing) {
    auto store = readyStore();
    auto session = sessionOf(*store);
    int changes = 0;
    store->setOnChange([&] { ++changes; });
    store->stop();
    loop.runUntilIdle();
    EXPECT_EQ(session->stopCount, 1);
    EXPECT_EQ(session->status(), VpnStatus::disconnected);
    EXPECT_EQ(store->state(), VpnPhase::disconnected);
    // Stopping a session that is already disconnected produces no status change, so onChange never
    // runs.
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(NetworkExtensionStoreTest, StatusNotificationsReachOnChangeInALaterStepWhileTheStoreLives) {
    auto store = readyStore();
    int calls = 0;
    store->setOnChange([&] { ++calls; });
    // Another application's tunnel also counts.
    NotificationCenter::defaultCenter().post(kVpnStatusDidChangeNotification, &calls);
    EXPECT_EQ(calls, 0) << "never inside the notification";
    loop.runUntilIdle();
    EXPECT_EQ(calls, 1);

    // A status change on the store's own session also arrives only after the loop runs.
    sessionOf(*store)->setStatusForTesting(VpnStatus::connecting);
    loop.runUntilIdle();
    EXPECT_EQ(calls, 2);

    // Once the callback is cleared, later notifications are dropped and the count stays at 2.
    store->setOnChange(nullptr);
    NotificationCenter::defaultCenter().post(kVpnStatusDidChangeNotification);
    loop.runUntilIdle();
    EXPECT_EQ(calls, 2);

    store->setOnChange([&] { ++calls; });
    // The count is taken while the store still observes. Destroying the store must remove exactly
    // one observer, even with a notification already queued.
    const auto observers = NotificationCenter::defaultCenter().observerCount();
    NotificationCenter::defaultCenter().post(kVpnStatusDidChangeNotification);
    store.reset();
    loop.runUntilIdle();
    EXPECT_EQ(calls, 2) << "a store that is gone calls nothing";
    EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(), observers - 1);
}

TEST_F(NetworkExtensionStoreTest, AtlasMessagesGoOnlyToAConnectedTunnel) {
    auto store = readyStore();
    auto session = sessionOf(*store);
    std::vector<std::optional<MessageData>> answers;
    auto collect = [&](std::optional<MessageData> reply) { answers.push_back(std::move(reply)); };

    // In every status except connected, the request is answered at once with nullopt and nothing
    // is sent. Four statuses give four empty answers.
    for (auto status : {VpnStatus::disconnected, VpnStatus::connecting, VpnStatus::reasserting, VpnStatus::disconnecting}) {
        session->setStatusForTesting(status);
        store->requestAtlasTraffic(collect);
        store->stopAtlasTraffic();
    }
    EXPECT_EQ(answers, std::vector<std::optional<MessageData>>(4, std::nullopt)) << "answered at once";
    EXPECT_TRUE(session->messages.empty());

    answers.clear();
    session->setStatusForTesting(VpnStatus::connected);
    store->requestAtlasTraffic(collect);
    store->stopAtlasTraffic();
    // A connected tunnel receives two messages: the request, which wants a reply, then the stop,
    // which does not.
    ASSERT_EQ(session->messages.size(), 2u);
    EXPECT_EQ(std::string(session->messages[0].message.begin(), session->messages[0].message.end()), "atlas-traffic-v4");
    EXPECT_TRUE(session->messages[0].wantsReply);
    EXPECT_EQ(std::string(session->messages[1].message.begin(), session->messages[1].message.end()), "atlas-traffic-stop");
    EXPECT_FALSE(session->messages[1].wantsReply);
    // The answer comes only when the session replies, not when the message is sent.
    EXPECT_TRUE(answers.empty());
    const MessageData snapshot = {'{', '}'};
    session->reply(snapshot);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], snapshot) << "the reply passes unchanged";

    // When the session refuses to send, the request answers nullopt without waiting for a reply.
    session->sendRefusal = PlatformError{"NEVPNErrorDomain", 3, "refused"};
    store->requestAtlasTraffic(collect);
    store->stopAtlasTraffic();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], std::nullopt);
}

TEST_F(NetworkExtensionStoreTest, AtlasRequestWithoutAnyManagerAnswersNone) {
    auto store = makeStore();
    int calls = 0;
    // With no manager at all, the callback runs once, synchronously, with nullopt.
    store->requestAtlasTraffic([&](std::optional<MessageData> reply) {
        ++calls;
        EXPECT_EQ(reply, std::nullopt);
    });
    EXPECT_EQ(calls, 1);
}

// ---- direct build -------------------------------------------------------------

class DirectBuildStoreTest : public NetworkExtensionStoreTest {
protected:
    void SetUp() override {
        NetworkExtensionStoreTest::SetUp();
        // Every direct-build test gets the system-extension entitlement, so its stores are
        // available.
        entitlements[kNetworkExtensionEntitlement] = {"packet-tunnel-provider-systemextension"};
    }
};

TEST_F(DirectBuildStoreTest, EnableActivatesTheExtensionBeforeSaving) {
    auto store = makeStore(true);
    // The enable stays open while the extension request waits for the service; outcome fills in
    // only when the enable completes.
    auto outcome = run(store->enableConfiguration());
    loop.runUntilIdle();
    ASSERT_EQ(extensions->requests.size(), 1u);
    EXPECT_EQ(extensions->requests[0]->identifier(), kTestProviderID);
    EXPECT_EQ(consentAsked, 0) << "nothing is saved before the extension is active";

    // A second enable while the first waits for approval: the pending request
    // is reported as cancelled by the user.
    auto second = finish(store->enableConfiguration());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(asVpnFailure(second.error()), VpnFailure::permissionDenied);

    auto request = extensions->requests[0];
    // Completing the request lets the first enable ask for consent and save.
    extensions->delegate()->requestDidFinishWithResult(*request, SystemExtensionRequestResult::completed);
    loop.runUntilIdle();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_TRUE((*outcome)->ok());
    EXPECT_EQ(consentAsked, 1);
    // The events interleave both enables: each records consentRequested, the second then records
    // its failed save, and only the first reaches configurationSaved.
    EXPECT_EQ(takeEvents(), (Texts{"consentRequested", "consentRequested", "configurationSaveFailed:3072",
                                   "configurationSaved"}));
}

// Only the Cocoa domain's "user cancelled" is the user's refusal; the same
// number in another domain is just a failure.
TEST_F(DirectBuildStoreTest, OnlyCocoaUserCancelledMeansPermissionDenied) {
    const struct {
        PlatformError error;
        VpnFailure expected;
    } cases[] = {
        {{kCocoaErrorDomain, kCocoaUserCancelledCode, "cancelled"}, VpnFailure::permissionDenied},
        {{"OSSystemExtensionErrorDomain", kCocoaUserCancelledCode, "same number"}, VpnFailure::configurationFailed},
        {{kCocoaErrorDomain, kCocoaUserCancelledCode - 1, "other code"}, VpnFailure::configurationFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.domain + " " + std::to_string(c.error.code));
        auto store = makeStore(true);
        auto outcome = run(store->enableConfiguration());
        loop.runUntilIdle();
        ASSERT_FALSE(extensions->requests.empty());
        // The service keeps the requests from earlier cases, so the last index is the one this
        // case's store submitted.
        const std::size_t last = extensions->requests.size() - 1;
        extensions->delegate(last)->requestDidFailWithError(*extensions->requests[last], c.error);
        loop.runUntilIdle();
        ASSERT_TRUE(outcome->has_value());
        ASSERT_FALSE((*outcome)->ok());
        EXPECT_EQ(asVpnFailure((*outcome)->error()), c.expected);
        // The save-failure event carries the service's code unchanged, whichever failure it maps
        // to.
        EXPECT_EQ(takeEvents(),
                  (Texts{"consentRequested", "configurationSaveFailed:" + std::to_string(c.error.code)}));
    }
}

TEST_F(DirectBuildStoreTest, RebootResultFailsTheEnableAsConfigurationFailed) {
    auto store = makeStore(true);
    auto outcome = run(store->enableConfiguration());
    loop.runUntilIdle();
    // A result that completes only after a reboot fails the enable, and the event carries the code
    // the activation reports for it.
    extensions->delegate()->requestDidFinishWithResult(*extensions->requests[0],
                                                       SystemExtensionRequestResult::willCompleteAfterReboot);
    loop.runUntilIdle();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(asVpnFailure((*outcome)->error()), VpnFailure::configurationFailed);
    EXPECT_EQ(takeEvents(), (Texts{"consentRequested", "configurationSaveFailed:3328"}));
}

TEST_F(DirectBuildStoreTest, PrepareStartPassesActivationErrorsUnchanged) {
    auto store = makeStore(true);
    auto first = run(store->prepareStart());
    loop.runUntilIdle();
    // While the first prepare waits, a second one fails at once. Its error passes through
    // unchanged instead of being mapped to a VpnFailure.
    auto pending = finish(store->prepareStart());
    ASSERT_FALSE(pending.ok());
    EXPECT_EQ(pending.error(), TunnelDriverError(PlatformError{kCocoaErrorDomain, 3072, ""}));

    const PlatformError serviceError{"OSSystemExtensionErrorDomain", 4, "not found"};
    extensions->delegate()->requestDidFailWithError(*extensions->requests[0], serviceError);
    loop.runUntilIdle();
    ASSERT_TRUE(first->has_value());
    // The service's own error also passes through as the driver error.
    EXPECT_EQ((*first)->error(), TunnelDriverError(serviceError));
    EXPECT_TRUE(takeEvents().empty()) << "preparing records nothing";

    // Not a direct build: nothing to prepare.
    entitlements[kNetworkExtensionEntitlement] = {"packet-tunnel-provider"};
    // A plug-in store's prepareStart succeeds without submitting anything, so the request count
    // stays at 1.
    EXPECT_TRUE(finish(makeStore(false)->prepareStart()).ok());
    EXPECT_EQ(extensions->requests.size(), 1u);
}

}  // namespace
}  // namespace halvo
