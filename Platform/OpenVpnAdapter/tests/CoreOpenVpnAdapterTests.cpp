#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/OpenVpnAdapter/CoreOpenVpnAdapter.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

TEST(CoreOpenVpnErrorCodeTest, CoreErrorNamesKeepTheirNumbersWithinTheNamedRange) {
    const std::vector<std::pair<const char*, std::int64_t>> table = {
        {"NETWORK_SEND_ERROR", 3}, {"TUN_SETUP_FAILED", 17},  {"KEEPALIVE_TIMEOUT", 38},
        {"CONNECTION_TIMEOUT", 40}, {"CERT_VERIFY_FAIL", 43},  {"AUTH_FAILED", 57},
        {"UNUSED_OPTIONS_ERROR", 71},    {"SESSION_EXPIRED", 72},
        // Credentials are never held.
        {"NEED_CREDS", 2},          {"DYNAMIC_CHALLENGE", 2}, {"PROXY_NEED_CREDS", 2},
        // Outside 3...73, or not an error name of the core at all.
        {"SUCCESS", 74},            {"NETWORK_RECV_ERROR", 74}, {"NETWORK_EOF_ERROR", 74},
        {"KEV_NEGOTIATE_ERROR", 74}, {"CLIENT_SETUP", 74},     {"auth_failed", 74}, {"", 74},
    };
    for (const auto& [name, code] : table) EXPECT_EQ(coreOpenVpnErrorCode(name), code) << name;
}

// Records callbacks; answers settings requests with `settingsAnswer`.
class RecordingDelegate final : public OpenVpnAdapterDelegate {
public:
    struct Call {
        OpenVpnSessionId session;
        std::string what;  // event name, "error <code> <fatal>", "settings", "teardown", "tick"
    };

    void onAdapterNetworkSettings(OpenVpnAdapter&, OpenVpnSessionId session,
                                  std::optional<PacketTunnelNetworkSettings> settings,
                                  NetworkSettingsCompletion completion) override {
        add(session, settings ? "settings" : "teardown");
        completion(std::nullopt);
    }
    void onAdapterEvent(OpenVpnAdapter&, OpenVpnSessionId session, OpenVpnAdapterEvent event,
                        std::optional<std::string>) override {
        add(session, std::string(openVpnAdapterEventName(event)));
    }
    void onAdapterError(OpenVpnAdapter&, OpenVpnSessionId session, const OpenVpnAdapterError& error) override {
        add(session, "error " + std::to_string(error.code) + (error.isFatal() ? " fatal" : ""));
    }
    void onAdapterClockTick(OpenVpnAdapter&, OpenVpnSessionId session) override { add(session, "tick"); }

    bool waitFor(const std::function<bool(const std::vector<Call>&)>& done, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(calls_); });
    }
    bool waitForCall(OpenVpnSessionId session, const std::string& what) {
        return waitFor([&](const std::vector<Call>& calls) {
            for (const auto& c : calls) {
                if (c.session == session && c.what == what) return true;
            }
            return false;
        });
    }
    std::vector<std::string> of(OpenVpnSessionId session) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (const auto& c : calls_) {
            if (c.session == session) result.push_back(c.what);
        }
        return result;
    }

private:
    void add(OpenVpnSessionId session, std::string what) {
        std::lock_guard lock(mutex_);
        calls_.push_back({session, std::move(what)});
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

class NullFlow final : public PacketFlow {
public:
    void readPackets(ReadCompletion) override {}
    bool writePackets(std::span<const PacketBytes>, std::span<const PacketProtocol>) override { return false; }
};

// Polls `condition` until it holds or 20 s have passed; for state the
// adapter offers no callback for.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A client profile with a throw-away certificate (made with the openssl
// command) for a server on loopback that never answers: a UDP port this
// fixture holds and never reads.
class CoreAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("halvo-core-adapter-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                    "-subj /CN=halvo-test -days 1 -keyout '" + (dir_ / "key.pem").string() +
                                    "' -out '" + (dir_ / "cert.pem").string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) GTEST_SKIP() << "the openssl command could not make a test certificate";
        silent_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(silent_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(silent_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string profile(const std::string& extra = {}) const {
        const std::string cert = readFile(dir_ / "cert.pem");
        return "client\ndev tun\nproto udp\nremote 127.0.0.1 " + std::to_string(port_) +
               "\nnobind\nconnect-retry 1\n" + extra + "<ca>\n" + cert + "</ca>\n<cert>\n" + cert +
               "</cert>\n<key>\n" + readFile(dir_ / "key.pem") + "</key>\n";
    }

    static OpenVpnAdapterConfiguration configuration(const std::string& text) {
        OpenVpnAdapterConfiguration c;
        c.fileContent.assign(text.begin(), text.end());
        c.fileContent.push_back(0);
        c.tunPersist = true;
        c.clockTickIntervalMs = 50;
        return c;
    }

    std::filesystem::path dir_;
    UniqueFd silent_;
    int port_ = 0;
};

TEST_F(CoreAdapterTest, ApplyEvaluatesTheProfileWithTheCore) {
    auto adapter = makeCoreOpenVpnAdapter();
    auto good = adapter->apply(configuration(profile()));
    ASSERT_TRUE(good) << good.error().userInfo.dump();
    EXPECT_TRUE(good->autologin);

    auto password = adapter->apply(configuration(profile("auth-user-pass\n")));
    ASSERT_TRUE(password);
    EXPECT_FALSE(password->autologin);

    // No remote, an unterminated inline block, a layer-2 device, an unknown
    // transport and a port out of range.
    for (const std::string& bad : {std::string("client\n"), std::string("client\nremote 127.0.0.1 1194\n<ca>\nabc\n"), profile("dev tap\n"), profile("proto sctp\n"), profile("remote 127.0.0.1 99999\n")}) {
        auto refused = adapter->apply(configuration(bad));
        ASSERT_FALSE(refused) << bad.substr(0, 80);
        EXPECT_EQ(refused.error().code, kOpenVpnConfigurationFailure);
    }
    // Only the text before the first zero byte is the profile.
    auto cut = configuration(profile());
    cut.fileContent.insert(cut.fileContent.begin(), 0);
    EXPECT_FALSE(adapter->apply(cut));
}

// The core refuses a profile once its bytes reach a limit of its own; the
// adapter refuses it at apply, as any profile the core cannot use, so no
// session ever starts with it.
TEST_F(CoreAdapterTest, ApplyRefusesAProfileAtOrAboveTheCoresSizeLimit) {
    constexpr std::size_t kCoreLimit = 262'144;
    // Comment lines (which the core reads but keeps no option for) fill a
    // profile up to `size` bytes.
    const auto paddedTo = [&](std::size_t size) {
        const std::size_t base = profile().size();
        std::string padding;
        while (base + padding.size() < size) {
            const std::size_t line = std::min<std::size_t>(200, size - base - padding.size());
            padding += line == 1 ? std::string("\n") : "#" + std::string(line - 2, 'x') + "\n";
        }
        return profile(padding);
    };
    auto adapter = makeCoreOpenVpnAdapter();
    struct Case {
        std::size_t size;
        bool accepted;
    };
    for (const Case c : {Case{kCoreLimit - 4096, true}, Case{kCoreLimit - 1, false}, Case{kCoreLimit, false},
                         Case{kCoreLimit + 1, false}, Case{1'048'576, false}}) {
        const std::string text = paddedTo(c.size);
        ASSERT_EQ(text.size(), c.size);
        auto result = adapter->apply(configuration(text));
        if (c.accepted) {
            ASSERT_TRUE(result) << c.size << " " << result.error().userInfo.dump();
            EXPECT_TRUE(result->autologin);
            continue;
        }
        ASSERT_FALSE(result) << c.size;
        EXPECT_EQ(result.error().code, kOpenVpnConfigurationFailure) << c.size;
        EXPECT_FALSE(result.error().isFatal());
    }
    // Named for what it is once it reaches the limit, before the core
    // parses anything.
    auto refused = adapter->apply(configuration(paddedTo(kCoreLimit)));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().userInfo.value("description", "").find("262144"), std::string::npos)
        << refused.error().userInfo.dump();

    // A refused profile leaves nothing to connect with: the session ends
    // without progress, as one the core cannot evaluate.
    auto delegate = std::make_shared<RecordingDelegate>();
    adapter->setDelegate(delegate);
    const OpenVpnSessionId session = adapter->connect(std::make_shared<NullFlow>());
    ASSERT_TRUE(delegate->waitForCall(session, "DISCONNECTED"));
    const auto calls = delegate->of(session);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "WAIT"), 0) << ::testing::PrintToString(calls);
}

TEST_F(CoreAdapterTest, ASessionReportsProgressTicksAndEndsOnceOnDisconnect) {
    auto adapter = makeCoreOpenVpnAdapter();
    auto delegate = std::make_shared<RecordingDelegate>();
    adapter->setDelegate(delegate);
    ASSERT_TRUE(adapter->apply(configuration(profile())));
    const OpenVpnSessionId first = adapter->connect(std::make_shared<NullFlow>());
    EXPECT_NE(first, 0u);
    ASSERT_TRUE(delegate->waitForCall(first, "WAIT"));
    ASSERT_TRUE(delegate->waitForCall(first, "tick"));
    // A second session waits for the first.
    const OpenVpnSessionId second = adapter->connect(std::make_shared<NullFlow>());
    EXPECT_GT(second, first);
    EXPECT_TRUE(delegate->of(second).empty());
    // The core's first packet leaves after WAIT, once its socket's connect
    // has completed; a tick may come before that, so wait for the counter.
    EXPECT_TRUE(eventually([&] { return adapter->transportStatistics().packetsOut > 0; }));

    adapter->disconnect();
    ASSERT_TRUE(delegate->waitForCall(first, "DISCONNECTED"));
    ASSERT_TRUE(delegate->waitForCall(second, "DISCONNECTED"));
    const auto calls = delegate->of(first);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DISCONNECTED"), 1);
    EXPECT_EQ(calls.back(), "DISCONNECTED");
    // Never connected: no settings, no error.
    for (const auto& c : calls) {
        EXPECT_NE(c, "settings");
        EXPECT_NE(c, "teardown");
        EXPECT_EQ(c.rfind("error", 0), std::string::npos) << c;
    }
    // The waiting session never ran.
    EXPECT_EQ(delegate->of(second), std::vector<std::string>{"DISCONNECTED"});
}

TEST_F(CoreAdapterTest, AConnectThatFailsBeforeAnyEventIsAFatalErrorThenTheEnd) {
    auto adapter = makeCoreOpenVpnAdapter();
    auto delegate = std::make_shared<RecordingDelegate>();
    adapter->setDelegate(delegate);
    // The core evaluates this profile but will not connect with a
    // management interface in it.
    auto applied = adapter->apply(configuration(profile("management 127.0.0.1 7505\n")));
    ASSERT_TRUE(applied);
    const OpenVpnSessionId session = adapter->connect(std::make_shared<NullFlow>());
    ASSERT_TRUE(delegate->waitForCall(session, "DISCONNECTED"));
    const auto calls = delegate->of(session);
    ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0], "error 71 fatal");
}

TEST_F(CoreAdapterTest, DisconnectBeforeTheSessionRunsEndsItWithoutProgress) {
    auto adapter = makeCoreOpenVpnAdapter();
    auto delegate = std::make_shared<RecordingDelegate>();
    adapter->setDelegate(delegate);
    ASSERT_TRUE(adapter->apply(configuration(profile())));
    const OpenVpnSessionId session = adapter->connect(std::make_shared<NullFlow>());
    adapter->disconnect();
    adapter->disconnect();
    ASSERT_TRUE(delegate->waitForCall(session, "DISCONNECTED"));
    const auto calls = delegate->of(session);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DISCONNECTED"), 1);
    // And the next session runs again.
    const OpenVpnSessionId next = adapter->connect(std::make_shared<NullFlow>());
    ASSERT_TRUE(delegate->waitForCall(next, "WAIT"));
}

TEST_F(CoreAdapterTest, DestroyingTheAdapterEndsItsSessionAndNothingFollows) {
    auto adapter = makeCoreOpenVpnAdapter();
    auto delegate = std::make_shared<RecordingDelegate>();
    adapter->setDelegate(delegate);
    ASSERT_TRUE(adapter->apply(configuration(profile())));
    const OpenVpnSessionId session = adapter->connect(std::make_shared<NullFlow>());
    ASSERT_TRUE(delegate->waitForCall(session, "WAIT"));
    // Ticks keep coming until the adapter goes; none after that, not even
    // the end of the session.
    adapter.reset();
    const auto after = delegate->of(session);
    EXPECT_EQ(std::count(after.begin(), after.end(), "DISCONNECTED"), 0);
    EXPECT_FALSE(delegate->waitFor(
        [&](const std::vector<RecordingDelegate::Call>& calls) {
            return std::count_if(calls.begin(), calls.end(),
                                 [&](const auto& c) { return c.session == session; }) >
                   static_cast<std::ptrdiff_t>(after.size());
        },
        300ms))
        << "a callback came after the adapter was destroyed";
}

}  // namespace
}  // namespace halvo
