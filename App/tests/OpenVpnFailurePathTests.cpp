// Sessions that fail, end to end (root only): scripts/openvpn-test-server.sh
// runs Debian's openvpn in a server namespace; this process joins the client
// namespace and, as the application does, starts the shipped
// HalvoVpnSystemTunnel (the OpenVPN 3 core over its own TUN device) through
// the configuration store and the VPN state machine, with a profile that
// cannot work: a client certificate the server's CA never signed, a
// tls-crypt key the server does not share, a server that does not answer,
// and a server that goes away for good after the session connected.
//
// Each case checks what the user sees (the coordinator's outcome and
// phase, and when), the extension's failure code, and that nothing of the
// session stays behind in the client namespace: no tunnel device, no route
// into it or around it, the original resolv.conf.
//
// The extension rewrites /etc/resolv.conf: this process first moves into a
// mount namespace of its own and binds a scratch file over it, which the
// extension inherits. ctest runs every case in a process of its own, with
// namespaces named after its pid, so cases may run in parallel.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "App/tests/PlugInStack.h"
#include "App/tests/TestServerSupport.h"

#include "App/Connection/NetworkExtensionStore.h"
#include "AtlasModel/tests/AtlasFixtures.h"
#include "Platform/Foundation/UniqueFd.h"
#include "Platform/NetworkExtension/ExtensionProcessSession.h"
#include "Platform/NetworkExtension/ExtensionProcessTunnelService.h"
#include "Platform/NetworkExtension/TunnelConfigurationStore.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/Runtime/Task.h"
#include "Platform/SystemExtensions/SigningTask.h"
#include "Tunnel/PacketTunnelError.h"
#include "VpnCore/Engine/VpnCoordinator.h"

namespace halvo {
namespace {

using namespace testserver;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kOriginalResolvConf = "# before the tunnel\nnameserver 198.51.100.1\n";

std::optional<std::string> unavailable() {
    if (auto why = serverUnavailable()) return why;
    if (!fs::exists("/etc/resolv.conf")) return "needs an /etc/resolv.conf to stand in for";
    return std::nullopt;
}

// Replaces the text between <tag> and </tag> of a profile.
std::string replaceInline(const std::string& profile, const std::string& tag, const std::string& content) {
    const std::string open = "<" + tag + ">\n";
    const std::string close = "</" + tag + ">";
    const auto from = profile.find(open);
    const auto to = profile.find(close);
    if (from == std::string::npos || to == std::string::npos) return profile;
    return profile.substr(0, from + open.size()) + content + "\n" + profile.substr(to);
}

class OpenVpnFailurePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = unavailable()) GTEST_SKIP() << *why;
        char pattern[] = "/tmp/halvo-fail-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;

        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        (void)::mount(nullptr, "/etc/resolv.conf", nullptr, MS_PRIVATE, nullptr);
        const fs::path scratch = dir_ / "resolv.conf";
        std::ofstream(scratch) << kOriginalResolvConf;
        ASSERT_EQ(::mount(scratch.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        resolvBound_ = true;

        tag_ = "f" + std::to_string(::getpid() % 1000000000);
        server_ = dir_ / "server";
        const auto up = capture("bash " + serverScript().string() + " up " + server_.string() + " " + tag_);
        ASSERT_TRUE(up.ok) << up.output;
        serverUp_ = true;
        clientNamespace_ = "halvo-" + tag_ + "-cli";
        profile_ = readFile(server_ / "client.ovpn");
        ASSERT_FALSE(profile_.empty());
        awaitSettledRoutes(clientNamespace_);
        routesBefore_ = routeTables("ip -n " + clientNamespace_);
        inside_ = std::make_unique<InsideNamespace>(clientNamespace_);
        ASSERT_TRUE(inside_->entered());
        makeBundle();
    }

    void TearDown() override {
        coordinator_.reset();
        store_.reset();
        configurations_.reset();
        loop.runUntilIdle();
        inside_.reset();
        if (serverUp_) {
            if (HasFailure()) std::cerr << "--- server log:\n" << readFile(server_ / "server.log");
            (void)capture("bash " + serverScript().string() + " down " + server_.string());
        }
        if (resolvBound_) ::umount2("/etc/resolv.conf", MNT_DETACH);
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    void makeBundle() {
        bundle_ = dir_ / "App";
        makePlugInBundle(bundle_);
    }

    VpnCoordinator& coordinator() {
        auto stack = makePlugInStack(loop, dir_, bundle_);
        defaults_ = std::move(stack.defaults);
        configurations_ = std::move(stack.configurations);
        store_ = std::move(stack.store);
        coordinator_ = std::move(stack.coordinator);
        auto permission = run(coordinator_->requestPermissions());
        EXPECT_TRUE(permission.ok() && *permission == VpnPermission::granted);
        return *coordinator_;
    }

    template <typename T>
    T run(Task<T> task, std::chrono::milliseconds limit = 50s) {
        auto result = spawnWithResult(loop, std::move(task));
        EXPECT_TRUE(loop.runUntil([&] { return result->has_value(); }, limit));
        return std::move(**result);
    }

    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return loop.runUntil(done, limit);
    }

    std::shared_ptr<ExtensionProcessSession> session() const {
        if (!store_ || !store_->manager()) return nullptr;
        return std::dynamic_pointer_cast<ExtensionProcessSession>(store_->manager()->connection());
    }
    std::optional<std::int64_t> extensionError() const {
        auto s = session();
        if (!s || !s->lastError()) return std::nullopt;
        return s->lastError()->code;
    }

    static std::string tunnelDevices() { return capture("ip -o link show type tun").output; }

    // 0 when a UDP socket here can be connected to `address` (a route leads
    // there), else the errno value.
    static int connectTo(const char* address) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(9);
        if (::inet_pton(AF_INET6, address, &to.sin6_addr) != 1) return EINVAL;
        UniqueFd socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return errno;
        return 0;
    }

    // What the session may leave: none of it.
    void expectNothingLeft() {
        EXPECT_TRUE(waitFor([] { return tunnelDevices().empty(); }, 10s)) << tunnelDevices();
        const std::string routes = routeTables("ip");
        EXPECT_EQ(routes, routesBefore_) << "the routes differ from before the session";
        EXPECT_EQ(readFile("/etc/resolv.conf"), kOriginalResolvConf);
        EXPECT_FALSE(fs::exists(dir_ / "run" / "tunnel-state.json")) << "a change of the session is still recorded";
    }

    // A connect that cannot succeed: its outcome, phase and duration.
    struct Failed {
        std::optional<VpnFailure> error;
        VpnPhase phase = VpnPhase::disconnected;
        std::chrono::milliseconds took{};
    };
    Failed connectExpectingFailure(const std::string& profile) {
        auto& vpn = coordinator();
        const auto start = Clock::now();
        auto outcome = run(vpn.connect("test-1", profile));
        Failed out;
        out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        out.error = outcome.error;
        out.phase = outcome.snapshot.state;
        // The extension's answer arrives with the session's end.
        (void)waitFor([&] { return extensionError().has_value(); }, 10s);
        return out;
    }

    MainLoop loop{MainLoop::Mode::real};
    ScopedMainLoop installed{loop};
    fs::path dir_, server_, bundle_;
    std::string tag_, clientNamespace_, profile_, routesBefore_;
    bool serverUp_ = false;
    bool resolvBound_ = false;
    std::unique_ptr<InsideNamespace> inside_;
    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<TunnelConfigurationStore> configurations_;
    std::shared_ptr<NetworkExtensionStore> store_;
    std::shared_ptr<VpnCoordinator> coordinator_;
};

// The start time-out: the session never connects, the extension gives up
// after 30 s with "OpenVPN connection timed out." (5), and the user sees
// the connect fail then (before the coordinator's own 40 s deadline).
void expectStartTimeOut(const std::chrono::milliseconds took, const std::optional<VpnFailure>& error, VpnPhase phase,
                        const std::optional<std::int64_t>& extensionError) {
    EXPECT_EQ(error, VpnFailure::connectFailed);
    EXPECT_EQ(phase, VpnPhase::failed);
    EXPECT_GE(took, 29s);
    EXPECT_LT(took, 40s) << "the coordinator's deadline came before the extension's";
    EXPECT_EQ(extensionError, static_cast<std::int64_t>(PacketTunnelErrorCode::connectTimedOut));
}

TEST_F(OpenVpnFailurePathTest, AServerThatDoesNotAnswerFailsAtTheStartTimeOut) {
    // Nothing listens at the server's address any more: every attempt is
    // refused, and the core keeps trying until the extension gives up.
    ASSERT_TRUE(capture("bash " + serverScript().string() + " server-stop " + server_.string()).ok);
    const auto failed = connectExpectingFailure(profile_);
    expectStartTimeOut(failed.took, failed.error, failed.phase, extensionError());
    expectNothingLeft();
}

TEST_F(OpenVpnFailurePathTest, ATlsCryptKeyTheServerDoesNotShareFailsAtTheStartTimeOut) {
    // The server drops every packet it cannot authenticate, silently.
    const auto key = capture("openvpn --genkey secret " + (dir_ / "other.key").string());
    ASSERT_TRUE(key.ok) << key.output;
    const std::string profile = replaceInline(profile_, "tls-crypt", readFile(dir_ / "other.key"));
    ASSERT_NE(profile, profile_);
    const auto failed = connectExpectingFailure(profile);
    expectStartTimeOut(failed.took, failed.error, failed.phase, extensionError());
    expectNothingLeft();
}

TEST_F(OpenVpnFailurePathTest, AClientCertificateTheServerDoesNotTrustFailsAtTheStartTimeOut) {
    // Self-signed, so no CA the server knows vouches for it.
    const fs::path key = dir_ / "stranger.key";
    const fs::path cert = dir_ / "stranger.crt";
    const auto made = capture("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key.string() +
                              " -out " + cert.string() + " -days 1 -subj /CN=halvo-test-client");
    ASSERT_TRUE(made.ok) << made.output;
    std::string profile = replaceInline(profile_, "cert", readFile(cert));
    profile = replaceInline(profile, "key", readFile(key));
    ASSERT_NE(profile, profile_);
    // The server refuses the handshake; the core takes that as a reason to
    // try again, not as a fatal error, so the start times out.
    const auto failed = connectExpectingFailure(profile);
    expectStartTimeOut(failed.took, failed.error, failed.phase, extensionError());
    EXPECT_NE(readFile(server_ / "server.log").find("VERIFY ERROR"), std::string::npos) << "the server saw the certificate";
    expectNothingLeft();
}

TEST_F(OpenVpnFailurePathTest, AServerGoneForGoodLeavesTheTunnelReconnectingUntilTheUserDisconnects) {
    // The client also has IPv6 out through its uplink, which the tunnel
    // (redirect-gateway for IPv4 only) does not carry.
    ASSERT_TRUE(capture("ip -n halvo-" + tag_ + "-srv addr add 3fff:1::1/64 dev hvs" + tag_ + " nodad").ok);
    ASSERT_TRUE(capture("ip addr add 3fff:1::2/64 dev hvc" + tag_ + " nodad").ok);
    ASSERT_TRUE(capture("ip -6 route add default via 3fff:1::1").ok);
    routesBefore_ = routeTables("ip");
    ASSERT_EQ(connectTo("3fff:99::1"), 0);

    auto& vpn = coordinator();
    auto connected = run(vpn.connect("test-1", profile_));
    ASSERT_EQ(connected.error, std::nullopt);
    const std::string device = tunnelDevices();
    ASSERT_FALSE(device.empty());
    // IPv6 goes nowhere while the tunnel is up.
    EXPECT_EQ(connectTo("3fff:99::1"), EHOSTUNREACH);

    // The server ends and never comes back. Within its keep-alive time-out
    // (3 s) the session reasserts, and the user sees "reconnecting".
    ASSERT_TRUE(capture("bash " + serverScript().string() + " server-stop " + server_.string()).ok);
    const auto stopped = Clock::now();
    ASSERT_TRUE(waitFor([&] { return store_->state() == VpnPhase::reconnecting; }, 20s)) << rawValue(store_->state());
    EXPECT_EQ(connectTo("3fff:99::1"), EHOSTUNREACH);
    EXPECT_LT(Clock::now() - stopped, 15s);
    // It stays so: the core keeps trying, and the tunnel keeps its routes,
    // so nothing leaves beside it meanwhile.
    loop.runUntil([] { return false; }, 10s);
    EXPECT_EQ(store_->state(), VpnPhase::reconnecting);
    EXPECT_EQ(tunnelDevices(), device);
    EXPECT_FALSE(capture("ip -4 route show 0.0.0.0/1").output.empty());

    // The user's disconnect ends it and takes everything away.
    auto disconnected = run(vpn.disconnect());
    EXPECT_EQ(disconnected.error, std::nullopt);
    EXPECT_EQ(disconnected.snapshot.state, VpnPhase::disconnected);
    expectNothingLeft();
    EXPECT_EQ(connectTo("3fff:99::1"), 0);
}

}  // namespace
}  // namespace halvo
