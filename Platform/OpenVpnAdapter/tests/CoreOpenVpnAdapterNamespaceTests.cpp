// The core adapter against the test OpenVPN server of
// scripts/openvpn-test-server.sh (root only): what a session asks of its
// delegate, and what happens when the delegate fails or never answers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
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

// std::system's output is silenced. The command counts as a success only when the shell ran,
// exited normally and returned 0, so a command killed by a signal is a failure.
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
        // The thread's current namespace is opened first so the destructor can return to it;
        // /proc/thread-self moves this thread only, not the whole process.
        original_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        UniqueFd target(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        // entered_ is true only when both opens and the setns call succeeded.
        entered_ = original_ && target && ::setns(target.get(), CLONE_NEWNET) == 0;
    }
    ~InNamespace() {
        // Returns only when it entered; after a failed entry the thread never left its namespace.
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
    // Sent as the result of every settings request; none means success.
    std::optional<PlatformError> failure;
    // When true, settings requests are never completed, which lets a test reach the adapter's
    // time-out.
    bool silent = false;
    // When set, it answers both settings and teardown, ahead of `failure` and `silent`.
    std::function<std::optional<PlatformError>(const std::optional<PacketTunnelNetworkSettings>&)> system;

    // The call is recorded and waiters are woken before the completion runs, so "settings" is
    // visible even when the completion never comes.
    void onAdapterNetworkSettings(OpenVpnAdapter&, OpenVpnSessionId, std::optional<PacketTunnelNetworkSettings> settings,
                                  NetworkSettingsCompletion completion) override {
        {
            std::lock_guard lock(mutex_);
            // Absent settings mean the adapter asks for a teardown.
            calls_.push_back(settings ? "settings" : "teardown");
            // requested_ keeps the last real settings; a teardown does not clear it.
            if (settings) requested_ = settings;
            changed_.notify_all();
        }
        if (system) {
            completion(system(settings));
            return;
        }
        // Teardowns always succeed unless silent, and settings get `failure`.
        if (!silent) completion(settings ? failure : std::nullopt);
    }
    void onAdapterEvent(OpenVpnAdapter&, OpenVpnSessionId, OpenVpnAdapterEvent event, std::optional<std::string>) override {
        add(std::string(openVpnAdapterEventName(event)));
    }
    void onAdapterError(OpenVpnAdapter&, OpenVpnSessionId, const OpenVpnAdapterError& error) override {
        // A fatal error with code 20 is recorded as "error 20 fatal".
        add("error " + std::to_string(error.code) + (error.isFatal() ? " fatal" : ""));
    }
    void onAdapterClockTick(OpenVpnAdapter&, OpenVpnSessionId) override {}

    bool waitFor(const std::string& call, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        // The predicate searches the whole history, so a call that came before the wait began
        // already satisfies it.
        return changed_.wait_for(lock, limit, [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
    }
    // The wait is satisfied once `call` has been recorded at least `count` times.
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

// Never completes a read, so the adapter gets no packets from it. Written packets are dropped but
// reported as taken.
class NullFlow final : public PacketFlow {
public:
    void readPackets(ReadCompletion) override {}
    bool writePackets(std::span<const PacketBytes>, std::span<const PacketProtocol>) override { return true; }
};

using Packet = std::vector<std::uint8_t>;

// The ones' complement sum of big-endian 16-bit words, with an odd last byte as a high byte.
// Carries are folded back until the sum fits 16 bits, and the result is complemented. For example,
// a sum of 0x1FFFE folds to 0xFFFF, which gives 0.
std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request from the client's tunnel address 10.89.0.2 to the
// server's, 10.89.0.1, with 56 bytes of payload.
Packet echoRequest(std::uint16_t sequence) {
    // The packet is 84 bytes: a 20-byte IPv4 header, an 8-byte ICMP header and 56 bytes of
    // payload. The counters test checks 5 × 84 against this size.
    Packet p(20 + 8 + 56, 0);
    // IPv4 version 4 with a header of 5 32-bit words.
    p[0] = 0x45;
    // The total length is big-endian: 84 gives 0x00 then 0x54.
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[8] = 64;  // TTL
    p[9] = 1;   // ICMP
    const std::uint8_t source[] = {10, 89, 0, 2}, destination[] = {10, 89, 0, 1};
    std::copy(std::begin(source), std::end(source), p.begin() + 12);
    std::copy(std::begin(destination), std::end(destination), p.begin() + 16);
    // The header checksum is computed while its own field, bytes 10 and 11, is still zero.
    const auto ipSum = internetChecksum(p.data(), 20);
    p[10] = static_cast<std::uint8_t>(ipSum >> 8);
    p[11] = static_cast<std::uint8_t>(ipSum);
    p[20] = 8;  // echo request
    p[24] = 0x48;
    p[25] = 0x56;  // identifier
    // The sequence is big-endian in bytes 26 and 27, so each request and its reply can be matched.
    p[26] = static_cast<std::uint8_t>(sequence >> 8);
    p[27] = static_cast<std::uint8_t>(sequence);
    // Each payload byte holds its own index, truncated to 8 bits.
    for (std::size_t i = 28; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
    // The ICMP checksum covers the ICMP header and payload, computed while its field is still
    // zero.
    const auto icmpSum = internetChecksum(p.data() + 20, p.size() - 20);
    p[22] = static_cast<std::uint8_t>(icmpSum >> 8);
    p[23] = static_cast<std::uint8_t>(icmpSum);
    return p;
}

bool isEchoReply(const Packet& p, std::uint16_t sequence) {
    return p.size() == 20 + 8 + 56 && p[0] == 0x45 && p[9] == 1 && p[12] == 10 && p[13] == 89 && p[14] == 0 &&
           p[15] == 1 && p[20] == 0 && p[24] == 0x48 && p[25] == 0x56 && p[26] == (sequence >> 8) &&
           p[27] == (sequence & 0xff);
}

// The device side of a tunnel, played by the test: it hands packets to the
// adapter when it asks for them (from a thread of the flow's own, as a
// device would) and keeps what the adapter writes.
class DeviceFlow final : public PacketFlow {
public:
    ~DeviceFlow() override {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    void readPackets(ReadCompletion completion) override {
        std::lock_guard lock(mutex_);
        // Only the latest completion is kept. The first read starts the reader thread.
        pending_ = std::move(completion);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        changed_.notify_all();
    }
    bool writePackets(std::span<const PacketBytes> packets, std::span<const PacketProtocol> protocols) override {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            written_.emplace_back(packets[i].begin(), packets[i].end());
            // An empty packet is treated as IPv4. Otherwise the version nibble must agree with the
            // protocol given: 6 goes with AF_INET6, anything else with AF_INET.
            const bool six = !packets[i].empty() && (packets[i][0] >> 4) == 6;
            if (protocols[i] != (six ? AF_INET6 : AF_INET)) ++badProtocols_;
        }
        changed_.notify_all();
        return true;
    }
    // Sends `batch` as one read of the device.
    void send(std::vector<Packet> batch) {
        std::lock_guard lock(mutex_);
        // A batch waits here until the adapter has a read pending.
        queue_.push_back(std::move(batch));
        changed_.notify_all();
    }
    bool waitForWritten(const std::function<bool(const Packet&)>& match, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        // Any packet written so far can match, including ones written before the call.
        return changed_.wait_for(lock, limit, [&] { return std::any_of(written_.begin(), written_.end(), match); });
    }
    int badProtocols() {
        std::lock_guard lock(mutex_);
        return badProtocols_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Each pending read takes exactly one batch, and both must be present.
            changed_.wait(lock, [&] { return ending_ || (pending_ && !queue_.empty()); });
            if (ending_) return;
            auto completion = std::move(*pending_);
            pending_.reset();
            auto batch = std::move(queue_.front());
            queue_.erase(queue_.begin());
            // The lock is released during the completion, so the adapter may call readPackets or
            // writePackets from inside it without deadlocking.
            lock.unlock();
            // The views point into `batch`, which lives until the completion returns.
            std::vector<PacketBytes> views(batch.begin(), batch.end());
            // Every batch is reported as IPv4, since the test only sends IPv4 echo requests.
            std::vector<PacketProtocol> protocols(batch.size(), AF_INET);
            completion(views, protocols);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<ReadCompletion> pending_;
    std::vector<std::vector<Packet>> queue_;
    std::vector<Packet> written_;
    int badProtocols_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

class CoreAdapterServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without root or the openvpn and openssl binaries the test is skipped.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
        if (!fs::exists("/usr/sbin/openvpn") || !fs::exists("/usr/bin/openssl"))
            GTEST_SKIP() << "needs openvpn and openssl (scripts/setup.sh)";
        char pattern[] = "/tmp/halvo-core-server-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        server_ = dir_ / "server";
        // The up command gets a suffix built from this process's id, followed by any extra options
        // a subclass set in upOptions_.
        ASSERT_TRUE(runShell(script() + " up " + server_.string() + " c" + std::to_string(::getpid() % 100000000) + upOptions_));
        up_ = true;
        clientNamespace_ = readFile(server_ / "client-ns");
        while (!clientNamespace_.empty() && clientNamespace_.back() == '\n') clientNamespace_.pop_back();
        profile_ = readFile(server_ / "client.ovpn");
    }
    void TearDown() override {
        // The server is brought down only if it came up; the temporary directory is removed either
        // way.
        if (up_) (void)runShell(script() + " down " + server_.string());
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    static std::string script() {
        return "bash " + (fs::path(HALVO_PROJECT_SOURCE_DIR) / "scripts" / "openvpn-test-server.sh").string();
    }
    // An adapter made in the client namespace, so its session runs there.
    std::shared_ptr<OpenVpnAdapter> adapter(CoreOpenVpnAdapterOptions options = {}, bool tunPersist = true) {
        InNamespace inside(clientNamespace_);
        EXPECT_TRUE(inside.entered());
        auto a = makeCoreOpenVpnAdapter(options);
        OpenVpnAdapterConfiguration c;
        c.fileContent.assign(profile_.begin(), profile_.end());
        // The profile is passed with a trailing zero byte.
        c.fileContent.push_back(0);
        c.tunPersist = tunPersist;
        c.clockTickIntervalMs = 5000;
        EXPECT_TRUE(a->apply(c));
        return a;
    }

    // Extra arguments for the script's up command. A subclass sets them before calling this SetUp.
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
    // This gives the index of a call's first occurrence. A missing call gives calls.size(), so it
    // sorts as last.
    const auto at = [&](const char* what) { return std::find(calls.begin(), calls.end(), what) - calls.begin(); };
    EXPECT_LT(at("settings"), at("CONNECTED"));
    EXPECT_LT(at("teardown"), at("DISCONNECTED")) << "the end comes after the teardown";
    EXPECT_EQ(calls.back(), "DISCONNECTED");
}

// Packets go through the real core both ways: echo requests read from the
// flow reach the server, its replies are written to the flow, batches and
// single packets alike, and the interface counters count them.
TEST_F(CoreAdapterServerTest, PacketsCrossTheCoreBothWaysAndAreCounted) {
    auto a = adapter();
    auto delegate = std::make_shared<SettingsDelegate>();
    a->setDelegate(delegate);
    auto device = std::make_shared<DeviceFlow>();
    (void)a->connect(device);
    ASSERT_TRUE(delegate->waitFor("CONNECTED")) << ::testing::PrintToString(delegate->calls());
    // A snapshot taken before the echo requests, so counts from the session's setup are left out.
    const auto before = a->interfaceStatistics();
    device->send({echoRequest(1)});
    ASSERT_TRUE(device->waitForWritten([](const Packet& p) { return isEchoReply(p, 1); }));
    // One read of the device with several packets in it.
    device->send({echoRequest(2), echoRequest(3), echoRequest(4), echoRequest(5)});
    for (std::uint16_t sequence = 2; sequence <= 5; ++sequence) {
        EXPECT_TRUE(device->waitForWritten([&](const Packet& p) { return isEchoReply(p, sequence); })) << sequence;
    }
    EXPECT_EQ(device->badProtocols(), 0);
    // A packet is counted once the flow has taken it: a moment after it saw it.
    for (int i = 0; i < 100 && a->interfaceStatistics().packetsIn - before.packetsIn < 5; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    const auto after = a->interfaceStatistics();
    // Five echo requests went out (one, then a batch of four), which makes 5 × 84 = 420 bytes.
    EXPECT_EQ(after.packetsOut - before.packetsOut, 5);
    EXPECT_EQ(after.bytesOut - before.bytesOut, 5 * 84);
    EXPECT_GE(after.packetsIn - before.packetsIn, 5);
    EXPECT_EQ(after.errorsOut, 0);
    EXPECT_EQ(after.errorsIn, 0);
    // The transport's own counter must be strictly above the five tunnel packets.
    EXPECT_GT(a->transportStatistics().packetsIn, 5);
    a->disconnect();
    ASSERT_TRUE(delegate->waitFor("DISCONNECTED"));
}

// A server that goes away and comes back gives RECONNECTING, then
// CONNECTED, and packets flow again. With tun-persist on the same tunnel:
// no second settings request, no teardown until the end; without it the
// tunnel is torn down and set up anew.
struct ReconnectCase {
    // Whether the configuration sets tunPersist.
    bool tunPersist;
    // The number of settings requests expected before disconnect.
    int settingsRequests;  // before the end
    // The number of teardowns expected before disconnect; the disconnect adds one more.
    int teardownsBeforeTheEnd;
};
class CoreAdapterReconnectTest : public CoreAdapterServerTest, public ::testing::WithParamInterface<ReconnectCase> {};
// Two instances, named On and Off: On expects one settings request and no early teardown, Off
// expects two and one.
INSTANTIATE_TEST_SUITE_P(TunPersist, CoreAdapterReconnectTest,
                         ::testing::Values(ReconnectCase{true, 1, 0}, ReconnectCase{false, 2, 1}),
                         [](const ::testing::TestParamInfo<ReconnectCase>& info) {
                             return std::string(info.param.tunPersist ? "On" : "Off");
                         });

TEST_P(CoreAdapterReconnectTest, AReconnectionCarriesPacketsAgain) {
    const ReconnectCase c = GetParam();
    auto a = adapter({}, c.tunPersist);
    auto delegate = std::make_shared<SettingsDelegate>();
    a->setDelegate(delegate);
    auto device = std::make_shared<DeviceFlow>();
    (void)a->connect(device);
    ASSERT_TRUE(delegate->waitFor("CONNECTED")) << ::testing::PrintToString(delegate->calls());
    device->send({echoRequest(1)});
    ASSERT_TRUE(device->waitForWritten([](const Packet& p) { return isEchoReply(p, 1); }));

    // Stopping the server makes the session lose it and reconnect.
    ASSERT_TRUE(runShell(script() + " server-stop " + server_.string()));
    ASSERT_TRUE(delegate->waitFor("RECONNECTING", 30s)) << ::testing::PrintToString(delegate->calls());
    ASSERT_TRUE(runShell(script() + " server-start " + server_.string()));
    const auto connectedTwice = [&] {
        const auto calls = delegate->calls();
        return std::count(calls.begin(), calls.end(), "CONNECTED") >= 2;
    };
    // Polls every 50 ms for up to 30 s.
    for (int i = 0; i < 600 && !connectedTwice(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(connectedTwice()) << ::testing::PrintToString(delegate->calls());
    // Asked until the server's new session answers.
    bool answered = false;
    // Each attempt uses a new sequence with a 500 ms wait, so a late reply to an earlier attempt
    // does not count. At most 38 attempts are made.
    for (std::uint16_t sequence = 2; sequence < 40 && !answered; ++sequence) {
        device->send({echoRequest(sequence)});
        answered = device->waitForWritten([&](const Packet& p) { return isEchoReply(p, sequence); }, 500ms);
    }
    EXPECT_TRUE(answered) << "no packet crossed the tunnel after the reconnection";
    auto calls = delegate->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "settings"), c.settingsRequests) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "teardown"), c.teardownsBeforeTheEnd)
        << ::testing::PrintToString(calls);

    a->disconnect();
    ASSERT_TRUE(delegate->waitFor("DISCONNECTED"));
    calls = delegate->calls();
    // Disconnecting adds exactly one teardown, whichever tunPersist was used.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "teardown"), c.teardownsBeforeTheEnd + 1)
        << ::testing::PrintToString(calls);
    EXPECT_EQ(calls.back(), "DISCONNECTED");
}

TEST_F(CoreAdapterServerTest, SettingsTheSystemRefusesEndTheSessionWithTheFatalError20) {
    auto a = adapter();
    auto delegate = std::make_shared<SettingsDelegate>();
    // The delegate refuses every settings request with this error. The adapter is expected to end
    // the session with its own fatal error 20.
    delegate->failure = PlatformError{"HalvoVpnSystemTunnel", 3, "refused"};
    a->setDelegate(delegate);
    (void)a->connect(std::make_shared<NullFlow>());
    ASSERT_TRUE(delegate->waitFor("DISCONNECTED")) << ::testing::PrintToString(delegate->calls());
    const auto calls = delegate->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "error 20 fatal"), 1) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CONNECTED"), 0);
    // No teardown is expected: the only settings request failed.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "teardown"), 0) << "nothing was applied";
}

TEST_F(CoreAdapterServerTest, AnUnansweredRequestTimesOutAndDestroyingTheAdapterDoesNotWaitForIt) {
    {
        CoreOpenVpnAdapterOptions options;
        // A 300 ms limit, with a delegate that never answers, must end the session with fatal
        // error 20 well within the 20 s wait.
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
    // The adapter is destroyed while its settings request is still unanswered, and must return
    // well before the default time-out.
    a.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the adapter waited out the settings time-out";
}

// The server also on 192.0.2.1 and 192.0.2.2, behind the client's default
// route, so the tunnel's redirected default covers them.
class CoreAdapterRemotesTest : public CoreAdapterServerTest {
protected:
    void SetUp() override {
        // Set before the base SetUp so the up command receives it.
        upOptions_ = " second-address";
        CoreAdapterServerTest::SetUp();
        // A skip or failed ASSERT in the base SetUp only returns from it, so this check stops the
        // subclass from going on.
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
    // DNS changes go to a resolv.conf in the test's directory. The resolvconf program and the
    // resolved socket are paths that do not exist.
    options.resolvConf.path = (dir_ / "resolv.conf").string();
    options.resolvConf.stateDirectory = (dir_ / "state").string();
    options.resolvConf.resolvconfProgram = "/nonexistent";
    options.resolved.varlinkSocketPath = "/nonexistent";
    auto applier = std::make_shared<TunnelSettingsApplier>([device] { return device->device(); }, options);
    auto delegate = std::make_shared<SettingsDelegate>();
    std::mutex remotesMutex;
    // Each remote the session applied settings for, in order. It has its own mutex because the
    // delegate runs on the adapter's threads.
    std::vector<std::string> remotes;
    delegate->system = [&](const std::optional<PacketTunnelNetworkSettings>& settings) -> std::optional<PlatformError> {
        if (!settings) {
            // On teardown the settings are removed before the device is closed.
            auto error = applier->tearDown();
            device->close();
            return error;
        }
        {
            std::lock_guard lock(remotesMutex);
            remotes.push_back(settings->tunnelRemoteAddress);
        }
        // Each settings request opens the device before applying, and a failure to open is
        // returned as the request's error.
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
    // No route may remain that names a utun device or a 192.0.2. address.
    EXPECT_EQ(table.find("utun"), std::string::npos) << table;
    EXPECT_EQ(table.find("192.0.2."), std::string::npos) << table;
}

}  // namespace
}  // namespace halvo
