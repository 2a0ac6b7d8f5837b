/*
 * Checks that TunnelStateFile keeps a TunnelLeftovers record on disk and reads it back. A missing
 * record loads as success with nothing inside. Saving creates a private folder and file, and
 * saving an empty record removes the file. A load cleans up a temporary left by an interrupted
 * save and moves a damaged record aside with an error. The static encode and decode pair
 * round-trips a record and rejects malformed or out-of-range input.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/OpenVpnAdapter/TunnelSettingsApplierState.h"
#include "Platform/OpenVpnAdapter/tests/PlatformErrorPrinting.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// Holds three routes: an IPv4 host route with a gateway, an IPv6 host route without one, and a
// route with device number 0 and an empty device name. It also sets both resolver fields, so every
// part of the record goes through encoding.
TunnelLeftovers sample() {
    TunnelLeftovers l;
    l.routes.push_back({NetlinkRoute{*IpPrefix::parse("192.0.2.7", 32), 3, IpPrefix::parse("198.51.100.1", 32)}, "eth0"});
    l.routes.push_back({NetlinkRoute{*IpPrefix::parse("3fff::9", 128), 3, std::nullopt}, "eth0"});
    l.routes.push_back({NetlinkRoute{*IpPrefix::parse("::", 1), 0, std::nullopt, true}, ""});
    l.resolverFile = "/run/NetworkManager/resolv.conf";
    l.resolvconfInterface = "tun0.halvovpn";
    return l;
}

// Each test gets its own folder from mkdtemp, which replaces the XXXXXX in place. A failed assert
// in SetUp stops the test before it runs. TearDown deletes the folder and everything in it.
class TunnelStateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/halvo-state-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

TEST_F(TunnelStateFileTest, KeepsTheRecordPrivatelyAndDropsItWhenEmpty) {
    // Points at a subfolder that does not exist yet, so save must create it.
    TunnelStateFile state((folder_ / "state").string());
    // load has two layers: the outer one reports success or failure, and the inner optional holds
    // the record. No file means success with an empty optional.
    auto none = state.load();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    ASSERT_EQ(state.save(sample()), std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat((folder_ / "state").c_str(), &info), 0);
    // Only the permission bits are compared: the folder must be owner-only (0700) and the file
    // owner read/write (0600).
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder_ / "state" / TunnelStateFile::kFileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto loaded = state.load();
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, sample());

    // An empty TunnelLeftovers leaves nothing to undo, so save deletes the file instead of writing
    // an empty record.
    ASSERT_EQ(state.save(TunnelLeftovers{}), std::nullopt);
    EXPECT_FALSE(fs::exists(folder_ / "state" / TunnelStateFile::kFileName));
}

TEST_F(TunnelStateFileTest, ASaveKilledBeforeItsRenameLeavesNoTemporaryAfterTheNextLoad) {
    TunnelStateFile state(folder_.string());
    ::chmod(folder_.c_str(), 0700);
    ASSERT_EQ(state.save(sample()), std::nullopt);
    // What a kill between the temporary's write and its rename leaves.
    std::ofstream(folder_ / ".tunnel-state.json.1a2b3c4d") << "{\"version\": 1, \"rou";
    // The finished save is still in place, so load returns it and ignores the truncated temporary.
    auto loaded = state.load();
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, sample());
    EXPECT_FALSE(fs::exists(folder_ / ".tunnel-state.json.1a2b3c4d"));
    EXPECT_TRUE(fs::exists(folder_ / TunnelStateFile::kFileName));
}

TEST_F(TunnelStateFileTest, ADamagedRecordIsKeptAsideAndReported) {
    TunnelStateFile state(folder_.string());
    // A prefix length of 33 is impossible for IPv4, so the text parses as JSON but fails decoding.
    const std::string damaged = "{\"version\": 1, \"routes\": [{\"destination\": \"10.0.0.0/33\"}]}";
    std::ofstream(folder_ / TunnelStateFile::kFileName) << damaged;
    ::chmod(folder_.c_str(), 0700);
    auto loaded = state.load();
    ASSERT_FALSE(loaded);
    // The error description has to say where the bad bytes went, for example "kept as".
    EXPECT_NE(loaded.error().description.find("kept as"), std::string::npos) << loaded.error().description;
    EXPECT_FALSE(fs::exists(folder_ / TunnelStateFile::kFileName));
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        // rfind with position 0 is a starts-with test: entries that do not begin with the damaged
        // prefix are skipped.
        if (entry.path().filename().string().rfind("tunnel-state.json.damaged-", 0) != 0) continue;
        std::ifstream in(entry.path());
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(bytes.str(), damaged);
        ++kept;
    }
    // Exactly one copy is expected, and it must hold the bytes unchanged.
    EXPECT_EQ(kept, 1);
}

TEST(TunnelStateFileDecode, RefusesWhatItCannotActOn) {
    // Decoding the encoded sample must give back an equal record before any rejection is tested.
    EXPECT_EQ(TunnelStateFile::decode(TunnelStateFile::encode(sample())), sample());
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{"},
        {"too deep", R"({"version":1,"routes":[{"destination":{"a":{"b":[1]}}}]})"},
        {"unknown version", R"({"version":2,"routes":[]})"},
        {"no routes", R"({"version":1})"},
        {"destination without length", R"({"version":1,"routes":[{"destination":"10.0.0.1","unreachable":true}]})"},
        {"device number missing", R"({"version":1,"routes":[{"destination":"10.0.0.1/32","interfaceName":"eth0"}]})"},
        {"device number negative", R"({"version":1,"routes":[{"destination":"10.0.0.1/32","interface":-1,"interfaceName":"eth0"}]})"},
        {"gateway of the other family", R"({"version":1,"routes":[{"destination":"10.0.0.1/32","interface":2,"interfaceName":"eth0","gateway":"fe80::1"}]})"},
        {"relative resolver file", R"({"version":1,"routes":[],"resolverFile":"etc/resolv.conf"})"},
        {"empty resolvconf record", R"({"version":1,"routes":[],"resolvconfInterface":""})"},
        {"device name with a slash", R"({"version":1,"routes":[{"destination":"10.0.0.1/32","interface":2,"interfaceName":"../x"}]})"},
        {"device name with a space", R"({"version":1,"routes":[{"destination":"10.0.0.1/32","interface":2,"interfaceName":"eth 0"}]})"},
        {"device name \"..\"", R"({"version":1,"routes":[{"destination":"10.0.0.1/32","interface":2,"interfaceName":".."}]})"},
        {"device name of 16 bytes", R"({"version":1,"routes":[{"destination":"10.0.0.1/32","interface":2,"interfaceName":"abcdefghijklmnop"}]})"},
        {"resolvconf record not ours", R"({"version":1,"routes":[],"resolvconfInterface":"eth0.dhclient"})"},
        {"resolvconf record of a bad device", R"({"version":1,"routes":[],"resolvconfInterface":"a b.halvovpn"})"},
        {"resolvconf record of no device", R"({"version":1,"routes":[],"resolvconfInterface":".halvovpn"})"},
    };
    for (const auto& [name, text] : cases) {
        // Tags any failure with the case name, since every case runs the same check.
        SCOPED_TRACE(name);
        EXPECT_FALSE(TunnelStateFile::decode(text));
    }
}

}  // namespace
}  // namespace halvo
