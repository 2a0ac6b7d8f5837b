/*
 * Exercises the tunnel configuration store and the provider managers built on it, each test
 * driving a store that writes one JSON file under a per-test temporary directory and answers
 * through a virtual-clock main loop. The fixture's save and loadAll helpers make a request, check
 * that the completion did not run inside the call, then drain the loop and hand back the answer.
 * Tests seed the file with raw JSON to check what the store keeps, rejects or refuses to
 * overwrite, and read it back raw to check what a save wrote. The manager tests reuse the same
 * store and fake service to check how sessions attach to saved entries.
 */
#include "Platform/NetworkExtension/TunnelConfigurationStore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/NetworkExtension/TunnelProviderManager.h"
#include "Platform/NetworkExtension/VpnError.h"
#include "Platform/NetworkExtension/tests/FakeTunnelSession.h"

namespace halvo {
namespace {

using Managers = TunnelProviderManager::Managers;

class TunnelConfigurationStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name joins the process id and the test name, so concurrent runs of the
        // binary and consecutive tests get separate files; remove_all first clears anything a
        // crashed earlier run left behind.
        dir_ = std::filesystem::temp_directory_path() /
               ("halvo-ne-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // Nothing here creates the two levels above the file, so tests can see whether the store
        // made them itself and with which modes.
        file_ = dir_ / "config" / "HalvoVPN" / "TunnelConfigurations.json";
        // Every store in a test shares this fake service, bound to the same loop; the default
        // store grants consent, and tests that need another answer call makeStore.
        service_ = std::make_shared<FakeTunnelService>(loop_);
        store_ = makeStore(grantingConsentPolicy());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Stores made here differ only in consent: they share file, service and loop, so a second
    // store reads exactly what the first one wrote.
    std::shared_ptr<TunnelConfigurationStore> makeStore(ConfigurationConsentPolicy consent) {
        TunnelConfigurationStore::Options options;
        options.file = file_;
        options.service = service_;
        options.consent = std::move(consent);
        options.loop = &loop_;
        return TunnelConfigurationStore::make(std::move(options));
    }

    // Builds an enabled tunnel-provider configuration without an identifier, so saving it always
    // counts as a new entry and goes through the consent policy.
    static TunnelConfiguration providerConfiguration(nlohmann::json settings) {
        TunnelConfiguration configuration;
        configuration.localizedDescription = "Test";
        configuration.enabled = true;
        VpnProtocolConfiguration protocol;
        protocol.providerBundleIdentifier = "com.example.app.Tunnel";
        protocol.serverAddress = "Server";
        protocol.providerConfiguration = std::move(settings);
        configuration.protocolConfiguration = protocol;
        return configuration;
    }

    // The completion captures answer by reference: it must not have run inside save(), and must
    // have run once the loop is idle. If it never runs, a made-up failure is returned so the
    // caller's assertion fails instead of reading an empty optional.
    Result<TunnelConfiguration> save(TunnelConfigurationStore& store, TunnelConfiguration configuration) {
        std::optional<Result<TunnelConfiguration>> answer;
        store.save(std::move(configuration), [&](Result<TunnelConfiguration> r) { answer.emplace(std::move(r)); });
        EXPECT_FALSE(answer.has_value()) << "the completion ran inside save()";
        loop_.runUntilIdle();
        EXPECT_TRUE(answer.has_value());
        return answer ? std::move(*answer) : failure(PlatformError{"test", -1, "no answer"});
    }

    // Same pattern as save: asynchronous delivery is checked before the loop is drained.
    Result<std::vector<TunnelConfiguration>> loadAll(TunnelConfigurationStore& store) {
        std::optional<Result<std::vector<TunnelConfiguration>>> answer;
        store.loadAll([&](Result<std::vector<TunnelConfiguration>> r) { answer.emplace(std::move(r)); });
        EXPECT_FALSE(answer.has_value()) << "the completion ran inside loadAll()";
        loop_.runUntilIdle();
        EXPECT_TRUE(answer.has_value());
        return answer ? std::move(*answer) : failure(PlatformError{"test", -1, "no answer"});
    }

    // Seeds the file with exact bytes, creating its folders first so a test can start from any
    // content, including invalid JSON.
    void writeRaw(const std::string& text) {
        std::filesystem::create_directories(file_.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before the store reads them.
        std::ofstream(file_, std::ios::binary) << text;
    }
    // Returns the whole file unchanged; a missing file gives an empty string because the stream
    // simply reads nothing.
    std::string readRaw() const {
        std::ifstream in(file_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static mode_t modeOf(const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Masking with 07777 drops the file-type bits, leaving permission, setuid, setgid and
        // sticky bits, so a plain 0600 or 0700 can be compared.
        return st.st_mode & 07777;
    }

    MainLoop loop_{MainLoop::Mode::virtualClock};
    // Members are built in declaration order, so loop_ exists before installed_ takes it, and
    // installed_ is destroyed before loop_.
    ScopedMainLoop installed_{loop_};
    std::filesystem::path dir_;
    std::filesystem::path file_;
    std::shared_ptr<FakeTunnelService> service_;
    std::shared_ptr<TunnelConfigurationStore> store_;
};

// Reading must not create anything: with no file the load succeeds with an empty list, and not
// even the parent folder appears.
TEST_F(TunnelConfigurationStoreTest, MissingFileReadsAsNoConfigurationsAndWritesNothing) {
    auto loaded = loadAll(*store_);
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded->empty());
    EXPECT_FALSE(std::filesystem::exists(file_.parent_path()));
}

TEST_F(TunnelConfigurationStoreTest, FirstSaveGetsAnIdentifierAndKeepsJsonTypesWithPrivateModes) {
    // The boolean true and the string "true" sit side by side so the round trip can show they stay
    // distinct JSON types.
    const nlohmann::json settings = {{"flag", true}, {"text", "true"}, {"n", 7}, {"list", {1, "a", nullptr}}};
    auto saved = save(*store_, providerConfiguration(settings));
    ASSERT_TRUE(saved.ok()) << saved.error().description;
    ASSERT_TRUE(saved->identifier.has_value());
    EXPECT_FALSE(saved->identifier->empty());

    // The file is private to its owner (0600) and so is its folder (0700).
    EXPECT_EQ(modeOf(file_), 0600u);
    EXPECT_EQ(modeOf(file_.parent_path()), 0700u);

    // A new store reads the file again: types survive the round trip.
    auto loaded = loadAll(*makeStore(refusingConsentPolicy()));
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded->size(), 1u);
    // The equality covers the identifier the first save assigned.
    EXPECT_EQ(loaded->front(), *saved);
    const auto& stored = *loaded->front().protocolConfiguration->providerConfiguration;
    EXPECT_TRUE(stored.at("flag").is_boolean());
    EXPECT_TRUE(stored.at("text").is_string());
    EXPECT_NE(stored.at("flag"), stored.at("text"));
    EXPECT_TRUE(stored.at("n").is_number_integer());
}

// Refusal must fail the save with code 3072 in the Cocoa domain, and no file may be written.
TEST_F(TunnelConfigurationStoreTest, RefusedConsentIsCocoaUserCancelledAndWritesNothing) {
    auto store = makeStore(refusingConsentPolicy());
    auto saved = save(*store, providerConfiguration({{"k", true}}));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().domain, kCocoaErrorDomain);
    EXPECT_EQ(saved.error().code, 3072);
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(TunnelConfigurationStoreTest, ConsentIsAskedOnlyAtTheFirstSaveAndCountsOnlyItsFirstAnswer) {
    int asked = 0;
    std::function<void(bool)> decide;
    // The policy keeps the decision callback instead of answering, leaving the save pending until
    // the test calls it.
    auto store = makeStore([&](const TunnelConfiguration&, std::function<void(bool)> d) {
        ++asked;
        decide = std::move(d);
    });
    std::optional<Result<TunnelConfiguration>> answer;
    int answers = 0;
    store->save(providerConfiguration({}), [&](Result<TunnelConfiguration> r) {
        ++answers;
        answer.emplace(std::move(r));
    });
    loop_.runUntilIdle();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(answer.has_value()) << "the save must wait for the user";

    // The user answers from another thread, twice; only the first counts.
    std::thread user([&] {
        // Both answers come from a thread that is not the loop; the second must be ignored.
        decide(true);
        decide(false);
    });
    user.join();
    // The answer is only inspected after the loop is drained, so the result may travel back
    // through the loop before the completion runs.
    loop_.runUntilIdle();
    ASSERT_EQ(answers, 1);
    ASSERT_TRUE(answer->ok());

    // The copy carries the identifier from the first save, so this save updates a known entry
    // rather than adding one.
    auto again = **answer;
    again.enabled = false;
    auto second = save(*store, again);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(asked, 1) << "a known configuration needs no consent";
    // A fresh load shows the disabled state actually reached the file.
    EXPECT_FALSE(loadAll(*store)->front().enabled);
}

TEST_F(TunnelConfigurationStoreTest, UpdateKeepsUnknownKeysAndOtherEntries) {
    // The seed mixes an entry with unknown keys at both levels, an ikev2 entry and an entry with
    // no identifier.
    writeRaw(R"({"configurations": [
        {"identifier": "A", "localizedDescription": "Mine", "enabled": false, "onDemandEnabled": false,
         "futureKey": [1, 2],
         "protocol": {"type": "tunnelProvider", "providerBundleIdentifier": "p", "serverAddress": "S",
                      "providerConfiguration": {"halvovpnV2": true}, "protocolExtra": "x"}},
        {"identifier": "B", "protocol": {"type": "ikev2", "remote": "vpn.example"}},
        {"noIdentifier": true}
    ], "version": 3})");
    auto loaded = loadAll(*store_);
    ASSERT_TRUE(loaded.ok());
    // The third entry cannot be loaded without an identifier, yet it must survive the save below.
    ASSERT_EQ(loaded->size(), 2u) << "an entry without identifier cannot be addressed";
    EXPECT_FALSE((*loaded)[1].protocolConfiguration->isTunnelProvider());

    auto mine = (*loaded)[0];
    mine.enabled = true;
    ASSERT_TRUE(save(*store_, mine).ok());

    auto raw = nlohmann::json::parse(readRaw());
    const auto& entries = raw.at("configurations");
    // All three entries are still on disk after updating only the first.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].at("enabled"), true);
    EXPECT_EQ(entries[0].at("futureKey"), nlohmann::json({1, 2}));
    EXPECT_EQ(entries[0].at("protocol").at("protocolExtra"), "x");
    // The untouched ikev2 entry must come back as the same JSON, with no keys added.
    EXPECT_EQ(entries[1], nlohmann::json({{"identifier", "B"}, {"protocol", {{"type", "ikev2"}, {"remote", "vpn.example"}}}}));
    EXPECT_EQ(entries[2], nlohmann::json({{"noIdentifier", true}}));
}

TEST_F(TunnelConfigurationStoreTest, WrongFieldTypesReadAsAbsent) {
    // Each field has the wrong JSON type: a string for enabled, a number for the description and
    // the bundle identifier, and a string where an object of settings belongs.
    writeRaw(R"({"configurations": [{"identifier": "A", "enabled": "true", "localizedDescription": 5,
        "protocol": {"type": "tunnelProvider", "providerBundleIdentifier": 7, "providerConfiguration": "x"}}]})");
    auto loaded = loadAll(*store_);
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded->size(), 1u);
    const auto& c = loaded->front();
    // A string "true" does not count as a boolean, so enabled reads as false; the description
    // falls back to an empty string.
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(c.localizedDescription, "");
    EXPECT_FALSE(c.protocolConfiguration->providerBundleIdentifier.has_value());
    EXPECT_FALSE(c.protocolConfiguration->providerConfiguration.has_value());
}

TEST_F(TunnelConfigurationStoreTest, DamagedFileFailsLoadsAndSavesAndIsNeverOverwritten) {
    // Nested 300000 levels deep inside the settings, so the reader must reject depth rather than
    // follow it.
    const std::string deep = R"({"configurations": [{"identifier": "A", "protocol": {"type": "tunnelProvider",
        "providerConfiguration": {"x": )" + std::string(300000, '[') + std::string(300000, ']') + "}}}]}";
    // Cases: malformed text, a top-level array, configurations as an object, the deep nesting, and
    // a number beyond the range of a double.
    for (const std::string& text : {std::string("{not json"), std::string("[]"), std::string(R"({"configurations": {}})"),
                                   deep, std::string(R"({"configurations": [{"identifier": "A", "n": 1e400}]})")}) {
        SCOPED_TRACE(text.substr(0, 60));
        writeRaw(text);
        auto loaded = loadAll(*store_);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().domain, kVpnErrorDomain);
        EXPECT_EQ(loaded.error().code, static_cast<int>(VpnErrorCode::configurationReadWriteFailed));
        // A save on top of a damaged file fails too, rather than replacing it with a fresh one.
        auto saved = save(*store_, providerConfiguration({}));
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().code, static_cast<int>(VpnErrorCode::configurationReadWriteFailed));
        // Byte-for-byte comparison: the failed save left the damaged file exactly as written.
        EXPECT_EQ(readRaw(), text);
    }
}

TEST_F(TunnelConfigurationStoreTest, SaveRefusesVanishedConfigurationsMissingProtocolsAndBadText) {
    auto ghost = providerConfiguration({});
    // An identifier that no entry on disk carries makes the save stale.
    ghost.identifier = "gone";
    auto stale = save(*store_, ghost);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().code, static_cast<int>(VpnErrorCode::configurationStale));

    // No protocol configuration at all makes the configuration invalid.
    TunnelConfiguration bare;
    auto invalid = save(*store_, bare);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().code, static_cast<int>(VpnErrorCode::configurationInvalid));

    // A settings string the store refuses to write is also invalid.
    auto badText = providerConfiguration({{"k", std::string("\xff\xfe")}});
    auto refused = save(*store_, badText);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, static_cast<int>(VpnErrorCode::configurationInvalid));
    // None of the three refused saves created the file.
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(TunnelConfigurationStoreTest, FolderThatCannotBeMadeFailsTheSave) {
    writeRaw("");  // make sure config/HalvoVPN exists, then block the path with a file
    // writeRaw created the whole folder chain; swapping the top folder for a regular file makes
    // the store unable to create its folder.
    std::filesystem::remove_all(dir_ / "config");
    std::ofstream(dir_ / "config") << "a file where a folder should be";
    auto saved = save(*store_, providerConfiguration({}));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().code, static_cast<int>(VpnErrorCode::configurationReadWriteFailed));
}

TEST_F(TunnelConfigurationStoreTest, AProtocolTypeOfTheWrongJsonTypeReadsAsAbsentAndSavesCleanly) {
    // Every JSON type except a string is tried as the protocol type.
    for (const char* type : {R"({"x": 1})", "[1]", "7", "null", "true"}) {
        SCOPED_TRACE(type);
        writeRaw(std::string(R"({"configurations": [{"identifier": "A", "protocol": {"type": )") + type +
                 R"(, "providerBundleIdentifier": "com.example.app.Tunnel", "extra": 1}}]})");
        auto loaded = loadAll(*store_);
        ASSERT_TRUE(loaded.ok());
        ASSERT_EQ(loaded->size(), 1u);
        ASSERT_TRUE(loaded->front().protocolConfiguration.has_value());
        // The entry loads with a protocol present, but one that is not a tunnel provider.
        EXPECT_FALSE(loaded->front().protocolConfiguration->isTunnelProvider());

        auto mine = providerConfiguration({{"halvovpnV2", true}});
        mine.identifier = "A";
        // Saving our configuration under the same identifier rewrites the protocol as a tunnel
        // provider.
        ASSERT_TRUE(save(*store_, mine).ok());
        const auto protocol = nlohmann::json::parse(readRaw()).at("configurations").at(0).at("protocol");
        EXPECT_EQ(protocol.at("type"), "tunnelProvider");
        EXPECT_FALSE(protocol.contains("extra")) << "keys of a protocol of another type are not carried over";
    }
}

TEST_F(TunnelConfigurationStoreTest, ASaveChangesOnlyItsOwnEntryAndKeepsUnknownTopLevelKeys) {
    // Three entries share identifier A: another provider's, ours without the halvovpnV2 marker in
    // its settings, and ours with it.
    const auto theirs = nlohmann::json::parse(R"({"identifier": "A", "enabled": false, "localizedDescription": "Theirs",
        "protocol": {"type": "tunnelProvider", "providerBundleIdentifier": "org.other.Tunnel",
                     "providerConfiguration": {"other": true}}})");
    const auto unmarked = nlohmann::json::parse(R"({"identifier": "A", "enabled": false, "localizedDescription": "Old",
        "protocol": {"type": "tunnelProvider", "providerBundleIdentifier": "com.example.app.Tunnel",
                     "providerConfiguration": {}}})");
    writeRaw(nlohmann::json{{"version", 3},
                            {"meta", {{"writer", "someone else"}}},
                            {"configurations",
                             {theirs, unmarked,
                              nlohmann::json::parse(R"({"identifier": "A", "enabled": false,
                                  "localizedDescription": "Mine", "protocol": {"type": "tunnelProvider",
                                  "providerBundleIdentifier": "com.example.app.Tunnel",
                                  "providerConfiguration": {"halvovpnV2": true}}})")}}}
                 .dump());
    auto loaded = loadAll(*store_);
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded->size(), 3u);
    // Only the third entry, the one with the marker, is the one under test.
    auto mine = (*loaded)[2];
    mine.enabled = true;
    ASSERT_TRUE(save(*store_, mine).ok());

    auto raw = nlohmann::json::parse(readRaw());
    // Top-level keys the store does not use are written back unchanged.
    EXPECT_EQ(raw.at("version"), 3);
    EXPECT_EQ(raw.at("meta"), nlohmann::json({{"writer", "someone else"}}));
    const auto& entries = raw.at("configurations");
    ASSERT_EQ(entries.size(), 3u);
    // The entries that share the identifier but not the provider or marker stay untouched.
    EXPECT_EQ(entries[0], theirs) << "another provider's entry with the same identifier";
    EXPECT_EQ(entries[1], unmarked) << "the same provider's entry without our settings";
    EXPECT_EQ(entries[2].at("enabled"), true);
    EXPECT_EQ(entries[2].at("localizedDescription"), "Mine");

    // Only our entry is ours to find: another provider's alone is not.
    auto other = providerConfiguration({{"halvovpnV2", true}});
    other.identifier = "A";
    // With another bundle identifier, no entry on disk belongs to this configuration, so the save
    // is stale even though A exists.
    other.protocolConfiguration->providerBundleIdentifier = "com.example.another.Tunnel";
    auto stale = save(*store_, other);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().code, static_cast<int>(VpnErrorCode::configurationStale));
}

// The configuration folder is a symbolic link to another directory holding a readable file; the
// store must neither load it nor save through the link.
TEST_F(TunnelConfigurationStoreTest, AFolderReplacedByALinkIsNeitherReadNorWritten) {
    const auto elsewhere = dir_ / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    const std::string theirs = R"({"configurations": [{"identifier": "A", "protocol": {"type": "ikev2"}}]})";
    std::ofstream(elsewhere / "TunnelConfigurations.json") << theirs;
    std::filesystem::create_directories(file_.parent_path().parent_path());
    std::filesystem::create_directory_symlink(elsewhere, file_.parent_path());

    auto loaded = loadAll(*store_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code, static_cast<int>(VpnErrorCode::configurationReadWriteFailed));
    auto saved = save(*store_, providerConfiguration({}));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().code, static_cast<int>(VpnErrorCode::configurationReadWriteFailed));
    std::ifstream in(elsewhere / "TunnelConfigurations.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), theirs);
    // Exactly one entry remains in the linked directory, so the failed save left no extra file
    // beside the original.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere), {}), 1);
}

// ---- managers ---------------------------------------------------------------

class TunnelProviderManagerTest : public TunnelConfigurationStoreTest {
protected:
    // Wraps the asynchronous loadAllFromPreferences: checks the completion is deferred, drains the
    // loop, returns the managers and copies the error out when asked.
    std::optional<Managers> loadManagers(std::optional<PlatformError>* errorOut = nullptr) {
        std::optional<Managers> managers;
        std::optional<PlatformError> error;
        bool called = false;
        TunnelProviderManager::loadAllFromPreferences(store_, [&](std::optional<Managers> m, std::optional<PlatformError> e) {
            called = true;
            managers = std::move(m);
            error = std::move(e);
        });
        EXPECT_FALSE(called);
        loop_.runUntilIdle();
        EXPECT_TRUE(called);
        if (errorOut) *errorOut = error;
        return managers;
    }
    // Runs any manager method that takes a Completion, with the same deferred-call check, and
    // returns its error or nullopt.
    std::optional<PlatformError> run(const std::function<void(TunnelProviderManager::Completion)>& call) {
        std::optional<PlatformError> error;
        bool called = false;
        call([&](std::optional<PlatformError> e) {
            called = true;
            error = std::move(e);
        });
        EXPECT_FALSE(called);
        loop_.runUntilIdle();
        EXPECT_TRUE(called);
        return error;
    }
};

// An unsaved manager has no session and reports invalid; saving creates one disconnected session
// and registers a single target with the service.
TEST_F(TunnelProviderManagerTest, NewManagerHasNoConnectionUntilSavedThenSharesOneSessionAcrossLoads) {
    auto manager = TunnelProviderManager::make(store_);
    manager->setProtocolConfiguration(providerConfiguration({}).protocolConfiguration);
    manager->setEnabled(true);
    EXPECT_EQ(manager->connection(), nullptr);
    EXPECT_EQ(manager->connectionStatus(), VpnStatus::invalid);

    ASSERT_EQ(run([&](auto done) { manager->saveToPreferences(done); }), std::nullopt);
    ASSERT_TRUE(manager->identifier().has_value());
    auto session = manager->connection();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->status(), VpnStatus::disconnected);
    ASSERT_EQ(service_->targets.size(), 1u);
    EXPECT_EQ(service_->targets[0].providerBundleIdentifier, "com.example.app.Tunnel");

    // Loading managers again reuses the session of the saved entry instead of registering a second
    // target.
    auto managers = loadManagers();
    ASSERT_TRUE(managers && managers->size() == 1u);
    EXPECT_EQ((*managers)[0]->connection(), session) << "one tunnel per configuration";
    EXPECT_EQ(service_->targets.size(), 1u);
}

TEST_F(TunnelProviderManagerTest, ReloadReplacesLocalChangesAndUnsavedManagersCannotReload) {
    auto manager = TunnelProviderManager::make(store_);
    // A manager never saved has no entry to reload, so loading it is stale.
    auto error = run([&](auto done) { manager->loadFromPreferences(done); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, static_cast<int>(VpnErrorCode::configurationStale));

    manager->setProtocolConfiguration(providerConfiguration({}).protocolConfiguration);
    manager->setLocalizedDescription("Saved");
    ASSERT_EQ(run([&](auto done) { manager->saveToPreferences(done); }), std::nullopt);
    // The in-memory change is discarded by the reload below, which restores the saved description.
    manager->setLocalizedDescription("Changed in memory");
    ASSERT_EQ(run([&](auto done) { manager->loadFromPreferences(done); }), std::nullopt);
    EXPECT_EQ(manager->localizedDescription(), "Saved");
}

TEST_F(TunnelProviderManagerTest, LoadErrorGivesNoListAndAnError) {
    // An unterminated object makes the whole load fail: no list at all, and an error in the VPN
    // domain.
    writeRaw("{");
    std::optional<PlatformError> error;
    auto managers = loadManagers(&error);
    EXPECT_FALSE(managers.has_value());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, kVpnErrorDomain);
}

TEST_F(TunnelProviderManagerTest, NoSessionWithoutServiceOrForOtherProtocols) {
    // A is ikev2, B is a tunnel provider with no bundle identifier, C is a usable provider
    // configuration.
    writeRaw(R"({"configurations": [
        {"identifier": "A", "protocol": {"type": "ikev2"}},
        {"identifier": "B", "protocol": {"type": "tunnelProvider"}},
        {"identifier": "C", "protocol": {"type": "tunnelProvider", "providerBundleIdentifier": "p"}}]})");
    // With the service unable to run, even the usable entry gets no session.
    service_->canRun = false;
    auto managers = loadManagers();
    ASSERT_TRUE(managers && managers->size() == 3u);
    for (const auto& m : *managers) EXPECT_EQ(m->connection(), nullptr) << *m->identifier();
    // Only C is handed to the service as a target; A and B never reach it.
    EXPECT_EQ(service_->targets.size(), 1u) << "only the usable provider configuration reaches the service";
}

TEST_F(TunnelProviderManagerTest, ARepeatedIdentifierReloadsAndSessionsTheManagersOwnEntry) {
    // Two entries share identifier A but belong to different providers, and only the second
    // carries the halvovpnV2 marker.
    writeRaw(R"({"configurations": [
        {"identifier": "A", "localizedDescription": "Theirs", "protocol": {"type": "tunnelProvider",
         "providerBundleIdentifier": "org.other.Tunnel", "providerConfiguration": {}}},
        {"identifier": "A", "localizedDescription": "Mine", "protocol": {"type": "tunnelProvider",
         "providerBundleIdentifier": "com.example.app.Tunnel", "providerConfiguration": {"halvovpnV2": true}}}]})");
    auto managers = loadManagers();
    ASSERT_TRUE(managers && managers->size() == 2u);
    auto theirs = (*managers)[0];
    auto mine = (*managers)[1];
    // Sessions are kept per entry, so the two managers get distinct ones and the service sees two
    // different bundle identifiers.
    EXPECT_NE(theirs->connection(), mine->connection()) << "one session per entry, not per identifier";
    ASSERT_EQ(service_->targets.size(), 2u);
    EXPECT_NE(service_->targets[0].providerBundleIdentifier, service_->targets[1].providerBundleIdentifier);

    mine->setEnabled(true);
    // Saving and reloading through each manager addresses its own entry, so neither sees the
    // other's description or enabled state.
    ASSERT_EQ(run([&](auto done) { mine->saveToPreferences(done); }), std::nullopt);
    ASSERT_EQ(run([&](auto done) { mine->loadFromPreferences(done); }), std::nullopt);
    EXPECT_EQ(mine->localizedDescription(), "Mine");
    EXPECT_TRUE(mine->isEnabled());
    ASSERT_EQ(run([&](auto done) { theirs->loadFromPreferences(done); }), std::nullopt);
    EXPECT_EQ(theirs->localizedDescription(), "Theirs");
    EXPECT_FALSE(theirs->isEnabled());
}

// A service that answers the admission check as the test says.
class AdmittingService : public FakeTunnelService {
public:
    using FakeTunnelService::FakeTunnelService;
    void checkAdmission(MainLoop& loop, std::function<void(Admission)> completion) override {
        // The answer is copied when the check is made and delivered through the loop, so the
        // completion never runs inside the call.
        loop.post([completion = std::move(completion), answer = answer] { completion(answer); });
    }
    // Starts as a default-constructed admission; each case sets it before the load that reads it.
    Admission answer;
};

// Enabled means the system will run it: a service that refuses this user,
// or is not there, reads as not enabled; one that is there but does not
// answer now (restarting) leaves the permission granted.
TEST_F(TunnelConfigurationStoreTest, OnlyARefusalOrAMissingServiceMakesConfigurationsReadAsNotEnabled) {
    auto service = std::make_shared<AdmittingService>(loop_);
    TunnelConfigurationStore::Options options;
    options.file = file_;
    options.service = service;
    options.loop = &loop_;
    // Unlike makeStore, no consent policy is set here; the first save is still expected to
    // succeed.
    auto store = TunnelConfigurationStore::make(std::move(options));
    ASSERT_TRUE(save(*store, providerConfiguration({{"k", true}})).ok());
    struct Case {
        TunnelService::Admission admission;
        bool enabled;
    };
    const Case cases[] = {
        {{true, "", ""}, true},
        {{false, "not_in_group", "Not a member."}, false},
        {{false, "no_group", "No group."}, false},
        {{false, "not_running", "Not installed."}, false},
        {{false, kTunnelServiceNotAnswering, "Restarting."}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.admission.reason);
        // The answer is changed before each load, so every load must consult the service anew for
        // its result to follow the case.
        service->answer = c.admission;
        auto loaded = loadAll(*store);
        ASSERT_TRUE(loaded.ok());
        ASSERT_EQ(loaded->size(), 1u);
        EXPECT_EQ(loaded->front().enabled, c.enabled);
    }
}

}  // namespace
}  // namespace halvo
