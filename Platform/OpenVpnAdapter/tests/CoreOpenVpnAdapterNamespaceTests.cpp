// The core adapter against the test OpenVPN server of
// scripts/openvpn-test-server.sh (root only): what a session asks of its
// delegate, and what happens when the delegate fails or never answers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/NetworkExtension/TunDevicePacketFlow.h"
#include "Platform/OpenVpnAdapter/CoreOpenVpnAdapter.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsApplier.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool runShell(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// This thread in a named network namespace for the guard's lifetime.
class InNamespace {
public:
    explicit InNamespace(const std::string& name) {
        original_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        UniqueFd target(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        entered_ = original_ && target && ::setns(target.get(), CLONE_NEWNET) == 0;
    }
    ~InNamespace() {
        if (entered_) (void)::setns(original_.get(), CLONE_NEWNET);
    }
    [[nodiscard]] bool entered() const { return entered_; }

private:
    UniqueFd original_;
    bool entered_ = false;
};

// Answers settings requests as told: with `failure`, or never when `silent`,
// or with what `system` makes of them.
class SettingsDelegate final : public OpenVpnAdapterDelegate {
public:
    std::optional<PlatformError> failure;
    bool silent = false;
    std::function<std::optional<PlatformError>(const std::optional<PacketTunnelNetworkSettings>&)> system;

    void onAdapterNetworkSettings(OpenVpnAdapter&, OpenVpnSessionId, std::optional<PacketTunnelNetworkSettings> settings,
                                  NetworkSettingsCompletion completion) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(settings ? "settings" : "teardown");
            if (settings) requested_ = settings;
            changed_.notify_all();
        }
        if (system) {
            completion(system(settings));
            return;
        }
        if (!silent) completion(settings ? failure : std::nullopt);
    }
    void onAdapterEvent(OpenVpnAdapter&, OpenVpnSessionId, OpenVpnAdapterEvent event, std::optional<std::string>) override {
        add(std::string(openVpnAdapterEventName(event)));
    }
    void onAdapterError(OpenVpnAdapter&, OpenVpnSessionId, const OpenVpnAdapterError& error) override {
        add("error " + std::to_string(error.code) + (error.isFatal() ? " fatal" : ""));
    }
    void onAdapterClockTick(OpenVpnAdapter&, OpenVpnSessionId) override {}

    bool waitFor(const std::string& call, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
    }
    bool waitForCount(const std::string& call, long count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return std::count(calls_.begin(), calls_.end(), call) >= count; });
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::optional<PacketTunnelNetworkSettings> requested() {
        std::lock_guard lock(mutex_);
        return requested_;
    }

private:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::optional<PacketTunnelNetworkSettings> requested_;
};

class NullFlow final : public PacketFlow {
public:
    void readPackets(ReadCompletion) override {}
    bool writePackets(std::span<const PacketBytes>, std::span<const PacketProtocol>) override { return true; }
};

class CoreAdapterServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
        if (!fs::exists("/usr/sbin/openvpn") || !fs::exists("/usr/bin/openssl"))
            GTEST_SKIP() << "needs openvpn and openssl (scripts/setup.sh)";
        char pattern[] = "/tmp/halvo-core-server-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        server_ = dir_ / "server";
        ASSERT_TRUE(runShell(script() + " up " + server_.string() + " c" + std::to_string(::getpid() % 100000000) + upOptions_));
        up_ = true;
        clientNamespace_ = readFile(server_ / "client-ns");
        while (!clientNamespace_.empty() && clientNamespace_.back() == '\n') clientNamespace_.pop_back();
        profile_ = readFile(server_ / "client.ovpn");
    }
    void TearDown() override {
        if (up_) (void)runShell(script() + " down " + server_.string());
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    static std::string script() {
        return "bash " + (fs::path(HALVO_PROJECT_SOURCE_DIR) / "scripts" / "openvpn-test-server.sh").string();
    }
    // An adapter made in the client namespace, so its session runs there.
    std::shared_ptr<OpenVpnAdapter> adapter(CoreOpenVpnAdapterOptions options = {}) {
        InNamespace inside(clientNamespace_);
        EXPECT_TRUE(inside.entered());
        auto a = makeCoreOpenVpnAdapter(options);
        OpenVpnAdapterConfiguration c;
        c.fileContent.assign(profile_.begin(), profile_.end());
        c.fileContent.push_back(0);
        c.tunPersist = true;
        c.clockTickIntervalMs = 5000;
        EXPECT_TRUE(a->apply(c));
        return a;
    }

    std::string upOptions_;
    fs::path dir_, server_;
    bool up_ = false;
    std::string clientNamespace_, profile_;
};

TEST_F(CoreAdapterServerTest, TheSessionAsksForThePushedSettingsThenConnectsAndTearsDownAtTheEnd) {
    auto a = adapter();
    auto delegate = std::make_shared<SettingsDelegate>();
    a->setDelegate(delegate);
    (void)a->connect(std::make_shared<NullFlow>());
    ASSERT_TRUE(delegate->waitFor("CONNECTED")) << ::testing::PrintToString(delegate->calls());
    const auto settings = delegate->requested();
    ASSERT_TRUE(settings && settings->ipv4Settings);
    EXPECT_EQ(settings->ipv4Settings->addresses, std::vector<std::string>{"10.89.0.2"});
    EXPECT_EQ(settings->tunnelRemoteAddress, "198.51.100.1");
    ASSERT_TRUE(settings->dnsSettings);
    EXPECT_EQ(settings->dnsSettings->servers, std::vector<std::string>{"192.0.2.53"});
    a->disconnect();
    ASSERT_TRUE(delegate->waitFor("DISCONNECTED"));
    const auto calls = delegate->calls();
    const auto at = [&](const char* what) { return std::find(calls.begin(), calls.end(), what) - calls.begin(); };
    EXPECT_LT(at("settings"), at("CONNECTED"));
    EXPECT_LT(at("teardown"), at("DISCONNECTED")) << "the end comes after the teardown";
    EXPECT_EQ(calls.back(), "DISCONNECTED");
}

TEST_F(CoreAdapterServerTest, SettingsTheSystemRefusesEndTheSessionWithTheFatalError20) {
    auto a = adapter();
    auto delegate = std::make_shared<SettingsDelegate>();
    delegate->failure = PlatformError{"HalvoVpnSystemTunnel", 3, "refused"};
    a->setDelegate(delegate);
    (void)a->connect(std::make_shared<NullFlow>());
    ASSERT_TRUE(delegate->waitFor("DISCONNECTED")) << ::testing::PrintToString(delegate->calls());
    const auto calls = delegate->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "error 20 fatal"), 1) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CONNECTED"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "teardown"), 0) << "nothing was applied";
}

TEST_F(CoreAdapterServerTest, AnUnansweredRequestTimesOutAndDestroyingTheAdapterDoesNotWaitForIt) {
    {
        CoreOpenVpnAdapterOptions options;
        options.settingsTimeout = 300ms;
        auto a = adapter(options);
        auto delegate = std::make_shared<SettingsDelegate>();
        delegate->silent = true;
        a->setDelegate(delegate);
        (void)a->connect(std::make_shared<NullFlow>());
        ASSERT_TRUE(delegate->waitFor("DISCONNECTED")) << ::testing::PrintToString(delegate->calls());
        const auto calls = delegate->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "error 20 fatal"), 1) << ::testing::PrintToString(calls);
    }
    auto a = adapter();  // the 30 s default
    auto delegate = std::make_shared<SettingsDelegate>();
    delegate->silent = true;
    a->setDelegate(delegate);
    (void)a->connect(std::make_shared<NullFlow>());
    ASSERT_TRUE(delegate->waitFor("settings"));
    const auto start = std::chrono::steady_clock::now();
    a.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the adapter waited out the settings time-out";
}

// The server also on 192.0.2.1 and 192.0.2.2, behind the client's default
// route, so the tunnel's redirected default covers them.
class CoreAdapterRemotesTest : public CoreAdapterServerTest {
protected:
    void SetUp() override {
        upOptions_ = " second-address";
        CoreAdapterServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        serverNamespace_ = readFile(server_ / "server-ns");
        while (!serverNamespace_.empty() && serverNamespace_.back() == '\n') serverNamespace_.pop_back();
        profile_ = readFile(server_ / "client-remotes.ovpn");
    }
    std::string serverNamespace_;
};

TEST_F(CoreAdapterRemotesTest, TheTransportStaysOutsideTheTunnelForEveryRemote) {
    // The settings really applied, on a device of the session's own.
    auto device = std::make_shared<TunDevicePacketFlow>();
    TunnelSettingsApplier::Options options;
    options.resolvConf.path = (dir_ / "resolv.conf").string();
    options.resolvConf.stateDirectory = (dir_ / "state").string();
    options.resolvConf.resolvconfProgram = "/nonexistent";
    options.resolved.varlinkSocketPath = "/nonexistent";
    auto applier = std::make_shared<TunnelSettingsApplier>([device] { return device->device(); }, options);
    auto delegate = std::make_shared<SettingsDelegate>();
    std::mutex remotesMutex;
    std::vector<std::string> remotes;
    delegate->system = [&](const std::optional<PacketTunnelNetworkSettings>& settings) -> std::optional<PlatformError> {
        if (!settings) {
            auto error = applier->tearDown();
            device->close();
            return error;
        }
        {
            std::lock_guard lock(remotesMutex);
            remotes.push_back(settings->tunnelRemoteAddress);
        }
        if (auto error = device->open()) return error;
        return applier->apply(*settings);
    };
    auto a = adapter();
    a->setDelegate(delegate);
    (void)a->connect(device);

    // The first remote is dead; the second answers.
    ASSERT_TRUE(delegate->waitForCount("CONNECTED", 1, 30s)) << ::testing::PrintToString(delegate->calls());
    {
        std::lock_guard lock(remotesMutex);
        EXPECT_EQ(remotes, std::vector<std::string>{"192.0.2.1"});
    }
    // The server's first address goes away: the session, its routes still
    // up (the default through the tunnel), moves on to the next remote,
    // whose transport must not enter the tunnel.
    ASSERT_TRUE(runShell("ip -n " + serverNamespace_ + " addr del 192.0.2.1/32 dev lo"));
    ASSERT_TRUE(delegate->waitForCount("CONNECTED", 2, 40s)) << ::testing::PrintToString(delegate->calls());
    {
        std::lock_guard lock(remotesMutex);
        EXPECT_EQ(remotes, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    }

    a->disconnect();
    ASSERT_TRUE(delegate->waitFor("DISCONNECTED"));
    a.reset();
    // Nothing of the session is left in the client namespace.
    FILE* pipe = ::popen(("ip -n " + clientNamespace_ + " route show table main").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string table;
    char buffer[1024];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) table.append(buffer, n);
    ::pclose(pipe);
    EXPECT_EQ(table.find("utun"), std::string::npos) << table;
    EXPECT_EQ(table.find("192.0.2."), std::string::npos) << table;
}

}  // namespace
}  // namespace halvo
