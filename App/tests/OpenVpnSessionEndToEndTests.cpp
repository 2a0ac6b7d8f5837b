// A real OpenVPN session end to end (root only): scripts/openvpn-test-server.sh
// runs Debian's openvpn in a server namespace; this process joins the client
// namespace and, as the application does, has the shipped
// HalvoVpnSystemTunnel (the OpenVPN 3 core over its own TUN device) connect
// with the server's profile through the
// configuration store and the VPN state machine. Everything it checks is
// seen from outside the extension: the device, routes and resolv.conf of the
// client namespace, the atlas answer, the extension's diagnostics log and
// the session status.
//
// The extension rewrites /etc/resolv.conf: this process first moves into a
// mount namespace of its own and binds a scratch file over it, which the
// extension inherits. ctest runs every case in a process of its own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "App/tests/PlugInStack.h"
#include "App/tests/TestServerSupport.h"

#include "App/AtlasExplorer/AtlasEgressRoute.h"
#include "App/Connection/NetworkExtensionStore.h"
#include "AtlasModel/AtlasTrafficSnapshot.h"
#include "AtlasModel/tests/AtlasFixtures.h"
#include "Platform/Crypto/X25519.h"
#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/UniqueFd.h"
#include "Platform/NetworkExtension/ExtensionProcessSession.h"
#include "Platform/NetworkExtension/ExtensionProcessTunnelService.h"
#include "Platform/NetworkExtension/TunnelConfigurationStore.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/Runtime/Task.h"
#include "Platform/SystemExtensions/SigningTask.h"
#include "Tunnel/PacketTunnelError.h"
#include "VpnCore/Diagnostics/DiagnosticReader.h"
#include "VpnCore/Diagnostics/DiagnosticRecord.h"
#include "VpnCore/Engine/VpnCoordinator.h"

namespace halvo {
namespace {

using namespace testserver;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What scripts/openvpn-test-server.sh sets up.
constexpr const char* kServerAddress = "198.51.100.1";
constexpr const char* kTunnelAddress = "10.89.0.2";
constexpr const char* kFarAddress = "203.0.113.10";  // behind the tunnel, located as FR by the fixture
constexpr const char* kDnsServer = "192.0.2.53";      // pushed; answers every A question with kFarAddress
constexpr const char* kOriginalResolvConf = "# before the tunnel\nnameserver 198.51.100.1\n";

std::optional<std::string> unavailable() {
    if (auto why = serverUnavailable()) return why;
    if (!fs::exists("/etc/resolv.conf")) return "needs an /etc/resolv.conf to stand in for";
    return std::nullopt;
}

// One exchange with the responder behind the tunnel: a TCP connection to
// port 443 (the atlas probe is an outbound HTTPS destination) that reads
// the responder's line, then a UDP echo on port 7.
bool talkToFarAddress() {
    sockaddr_in far{};
    far.sin_family = AF_INET;
    ::inet_pton(AF_INET, kFarAddress, &far.sin_addr);
    char buffer[128];

    far.sin_port = htons(443);
    UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!tcp || ::connect(tcp.get(), reinterpret_cast<sockaddr*>(&far), sizeof far) != 0) return false;
    pollfd p{tcp.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1 || ::recv(tcp.get(), buffer, sizeof buffer, 0) <= 0) return false;

    far.sin_port = htons(7);
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!udp || ::sendto(udp.get(), "atlas", 5, 0, reinterpret_cast<sockaddr*>(&far), sizeof far) != 5) return false;
    p = pollfd{udp.get(), POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1 && ::recv(udp.get(), buffer, sizeof buffer, 0) == 5;
}

class OpenVpnSessionEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = unavailable()) GTEST_SKIP() << *why;
        char pattern[] = "/tmp/halvo-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;

        isolateResolvConf();
        if (HasFatalFailure()) return;

        // The server, then this thread into the client's namespace.
        tag_ = "e" + std::to_string(::getpid() % 1000000000);
        server_ = dir_ / "server";
        const auto up = capture("bash " + serverScript().string() + " up " + server_.string() + " " + tag_);
        ASSERT_TRUE(up.ok) << up.output;
        serverUp_ = true;
        clientNamespace_ = "halvo-" + tag_ + "-cli";
        profile_ = readFile(server_ / "client.ovpn");
        ASSERT_FALSE(profile_.empty());
        inside_ = std::make_unique<InsideNamespace>(clientNamespace_);
        ASSERT_TRUE(inside_->entered());

        makeBundle();
    }

    void TearDown() override {
        coordinator_.reset();
        store_.reset();
        configurations_.reset();  // ends the extension with its session
        loop.runUntilIdle();
        inside_.reset();
        if (serverUp_) {
            if (HasFailure()) std::cerr << "--- server log:\n" << readFile(server_ / "server.log");
            (void)capture("bash " + serverScript().string() + " down " + server_.string());
        }
        if (resolvBound_) ::umount2("/etc/resolv.conf", MNT_DETACH);
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // A mount namespace of our own (before this process starts a thread),
    // with a scratch file over /etc/resolv.conf.
    void isolateResolvConf() {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        // Our mounts must not reach the machine's namespace.
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        (void)::mount(nullptr, "/etc/resolv.conf", nullptr, MS_PRIVATE, nullptr);  // when it is a mount itself
        resolvConf_ = dir_ / "resolv.conf";
        std::ofstream(resolvConf_) << kOriginalResolvConf;
        ASSERT_EQ(::mount(resolvConf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        resolvBound_ = true;
    }

    // The application's bundle as the build made it, in its plug-in form, except that its
    // extension carries the fixture country databases and a diagnostics key
    // whose private half this test holds.
    void makeBundle() {
        bundle_ = dir_ / "App";
        const fs::path appex = makePlugInBundle(bundle_);

        auto key = X25519PrivateKey::generate();
        ASSERT_TRUE(key);
        diagnosticsKey_.emplace(std::move(*key));
        const auto& publicKey = diagnosticsKey_->publicKey().rawRepresentation();
        auto info = nlohmann::json::parse(readFile(appex / "Info.json"));
        info["HalvoVpnDiagnosticPublicKey"] = base64Encode(std::span<const std::uint8_t>(publicKey));
        std::ofstream(appex / "Info.json") << info.dump();
    }

    VpnCoordinator& coordinator() {
        auto stack = makePlugInStack(loop, dir_, bundle_);
        defaults_ = std::move(stack.defaults);
        configurations_ = std::move(stack.configurations);
        store_ = std::move(stack.store);
        coordinator_ = std::move(stack.coordinator);
        return *coordinator_;
    }

    template <typename T>
    T run(Task<T> task, std::chrono::milliseconds limit = 45s) {
        auto result = spawnWithResult(loop, std::move(task));
        EXPECT_TRUE(loop.runUntil([&] { return result->has_value(); }, limit));
        return std::move(**result);
    }

    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return loop.runUntil(done, limit);
    }

    // The extension's session, once the store has a configuration.
    std::shared_ptr<ExtensionProcessSession> session() const {
        if (!store_ || !store_->manager()) return nullptr;
        return std::dynamic_pointer_cast<ExtensionProcessSession>(store_->manager()->connection());
    }

    // The session's status; none while there is no session to ask.
    std::optional<VpnStatus> sessionStatus() const {
        auto current = session();
        if (!current) return std::nullopt;
        return current->status();
    }
    std::string sessionStatusName() const {
        const auto status = sessionStatus();
        return status ? std::string(vpnStatusName(*status)) : std::string("no session");
    }

    std::optional<AtlasTrafficSnapshot> readAtlas() {
        std::optional<std::optional<MessageData>> reply;
        store_->requestAtlasTraffic([&](std::optional<MessageData> data) { reply = std::move(data); });
        if (!waitFor([&] { return reply.has_value(); }, 10s) || !reply->has_value()) return std::nullopt;
        return AtlasTrafficSnapshot::fromJSONText(std::string((*reply)->begin(), (*reply)->end()));
    }

    // What successive atlas answers listed together. A packet is counted
    // when it crosses the extension's packet flow, which may be a moment
    // after the socket call here returned, so the test asks again (inside
    // the recording lease) until `done`.
    struct AtlasSeen {
        std::map<std::string, std::int64_t> countries;     // code -> packets
        std::map<std::string, std::string> destinations;   // address -> country code
        std::optional<AtlasTrafficSnapshot::Probe> probe;  // the first one listed
        std::int64_t packets = 0;
        std::int64_t unlocated = 0;
    };
    AtlasSeen atlasUntil(const std::function<bool(const AtlasSeen&)>& done) {
        AtlasSeen seen;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
            loop.runUntil([] { return false; }, 200ms);
            const auto snapshot = readAtlas();
            if (!snapshot) break;
            for (const auto& country : snapshot->traffic) {
                seen.countries[country.location.countryCode] += country.packets;
                seen.packets += country.packets;
            }
            for (const auto& d : snapshot->destinations.value_or(std::vector<AtlasTrafficSnapshot::Destination>{})) {
                seen.destinations[d.address] = d.location.countryCode;
            }
            if (!seen.probe) seen.probe = snapshot->probe;
            seen.unlocated += snapshot->unlocatedPackets;
        }
        return seen;
    }

    // Every record the extension has written so far.
    std::vector<DiagnosticRecord> diagnostics() const {
        std::vector<DiagnosticRecord> records;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir_ / "data", ec); !ec && it != fs::end(it); it.increment(ec)) {
            if (it->path().extension() != ".hvlog") continue;
            const std::string text = readFile(it->path());
            auto plain = DiagnosticReader::decrypt(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), *diagnosticsKey_);
            if (!plain) continue;  // a line being written right now
            std::istringstream lines(std::string(plain->begin(), plain->end()));
            for (std::string line; std::getline(lines, line);) {
                if (auto record = DiagnosticRecord::fromJson(line)) records.push_back(*record);
            }
        }
        return records;
    }

    // Bytes the kernel counted on a device: (received, sent). A TUN device
    // receives what its owner writes (from the tunnel) and sends what the
    // system routes into it.
    // (Read with ip: this process's /sys shows the machine's namespace.)
    static std::pair<std::int64_t, std::int64_t> deviceBytes(const std::string& device) {
        const auto shown = capture("ip -j -s link show dev " + device);
        const auto json = nlohmann::json::parse(shown.output, nullptr, false);
        if (!shown.ok || !json.is_array() || json.empty()) return {-1, -1};
        const auto& stats = json[0]["stats64"];
        return {stats["rx"]["bytes"].get<std::int64_t>(), stats["tx"]["bytes"].get<std::int64_t>()};
    }

    // Waits until the device's counters stay the same for half a second:
    // nothing in flight through the tunnel.
    bool waitUntilQuiet(const std::string& device) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        auto last = deviceBytes(device);
        while (std::chrono::steady_clock::now() < deadline) {
            loop.runUntil([] { return false; }, 500ms);
            const auto now = deviceBytes(device);
            if (now == last && now.first >= 0) return true;
            last = now;
        }
        return false;
    }

    // The tunnel device of the client namespace ("" when there is none).
    static std::string tunnelDevice() {
        const auto links = capture("ip -o link show type tun");
        if (!links.ok) return "";
        std::istringstream lines(links.output);
        std::string index, name;
        if (!(lines >> index >> name)) return "";
        if (!name.empty() && name.back() == ':') name.pop_back();
        return name;
    }
    // The device a packet to `address` would leave by ("" when none).
    static std::string routeDevice(const std::string& address) {
        const auto route = capture("ip -4 route get " + address);
        if (!route.ok) return "";
        std::istringstream words(route.output);
        for (std::string word; words >> word;) {
            if (word == "dev" && words >> word) return word;
        }
        return "";
    }

    MainLoop loop{MainLoop::Mode::real};
    ScopedMainLoop installed{loop};
    fs::path dir_;
    fs::path server_;
    fs::path bundle_;
    fs::path resolvConf_;
    std::string tag_;
    std::string clientNamespace_;
    std::string profile_;
    bool serverUp_ = false;
    bool resolvBound_ = false;
    std::unique_ptr<InsideNamespace> inside_;
    std::optional<X25519PrivateKey> diagnosticsKey_;
    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<TunnelConfigurationStore> configurations_;
    std::shared_ptr<NetworkExtensionStore> store_;
    std::shared_ptr<VpnCoordinator> coordinator_;
};

TEST_F(OpenVpnSessionEndToEndTest, SessionAppliesItsSettingsCountsTrafficReassertsAndStopsClean) {
    auto& vpn = coordinator();
    ASSERT_TRUE(store_->available()) << "the bundle copy ships the extension where the store looks";
    auto permission = run(vpn.requestPermissions());
    ASSERT_TRUE(permission.ok());
    ASSERT_EQ(*permission, VpnPermission::granted);

    // The start completes.
    auto connected = run(vpn.connect("test-1", profile_));
    ASSERT_EQ(connected.error, std::nullopt)
        << rawValue(*connected.error) << "; extension error: "
        << (session() && session()->lastError() ? session()->lastError()->description : "none");
    ASSERT_EQ(connected.snapshot.state, VpnPhase::connected);

    // The settings the server pushed are applied to the client namespace:
    // the address, everything but the server itself through the tunnel
    // (pushed route, redirect-gateway in two halves, the DNS server), and
    // the DNS server in resolv.conf.
    const std::string device = tunnelDevice();
    ASSERT_FALSE(device.empty()) << capture("ip -o link").output;
    // The name the atlas's route tracer looks for.
    EXPECT_EQ(device.rfind("utun", 0), 0u) << device;
    EXPECT_TRUE(contains(capture("ip -4 -o addr show dev " + device).output, std::string(kTunnelAddress) + "/24"));
    EXPECT_TRUE(contains(capture("ip -o link show dev " + device).output, ",UP"));
    // No IPv6 address the session did not ask for: with a link-local one the
    // kernel would solicit routers through the tunnel.
    EXPECT_EQ(capture("ip -6 -o addr show dev " + device).output, "");
    EXPECT_FALSE(capture("ip -4 route show 0.0.0.0/1 dev " + device).output.empty());
    EXPECT_FALSE(capture("ip -4 route show 128.0.0.0/1 dev " + device).output.empty());
    EXPECT_EQ(capture("ip -4 route show default").output, "") << "the default route itself is left alone";
    struct RouteCase {
        const char* address;
        std::string device;
    };
    const RouteCase routes[] = {
        {kFarAddress, device},                  // the pushed route
        {"8.8.8.8", device},                    // redirect-gateway
        {"150.0.0.1", device},                  // ... both halves
        {kDnsServer, device},                   // the DNS server
        {kServerAddress, "hvc" + tag_},         // the server stays outside its own tunnel
    };
    for (const auto& r : routes) EXPECT_EQ(routeDevice(r.address), r.device) << r.address;
    const std::string resolv = readFile("/etc/resolv.conf");
    EXPECT_TRUE(contains(resolv, std::string("nameserver ") + kDnsServer)) << resolv;
    EXPECT_FALSE(contains(resolv, std::string("nameserver ") + kServerAddress)) << resolv;
    // Name resolution now goes through the tunnel to the pushed server.
    EXPECT_TRUE(contains(capture("getent ahostsv4 atlas.example").output, kFarAddress));

    // Traffic to the TEST-NET address behind the tunnel shows in the atlas:
    // the first request starts the recording, later ones list it.
    ASSERT_TRUE(readAtlas().has_value()) << "a running tunnel answers with a snapshot";
    ASSERT_TRUE(talkToFarAddress());
    const AtlasSeen seen = atlasUntil([](const AtlasSeen& s) { return s.destinations.count(kFarAddress) && s.probe; });
    EXPECT_EQ(seen.countries, (std::map<std::string, std::int64_t>{{"FR", seen.packets}}))
        << "all of it went to the one located address";
    EXPECT_GE(seen.packets, 4) << "TCP handshake, line and the UDP echo, both ways";
    EXPECT_EQ(seen.destinations, (std::map<std::string, std::string>{{kFarAddress, "FR"}}));
    ASSERT_TRUE(seen.probe.has_value()) << "the connection to port 443 is the interval's probe";
    EXPECT_EQ(seen.probe->address, kFarAddress);
    EXPECT_EQ(seen.probe->source, kTunnelAddress);
    EXPECT_EQ(seen.probe->location.countryCode, "FR");

    // The atlas's egress path: a traced read finds the tunnel's interface by
    // the probe's source address and traces the route to the probe through
    // it (a raw ICMP socket here: the namespace keeps the kernel's default
    // ping group range, which refuses the datagram kind).
    {
        AtlasEgressRoute egress;
        AtlasTrafficSnapshot withProbe;
        withProbe.probe = seen.probe;
        ASSERT_TRUE(egress.update(withProbe, /*trace=*/true, /*tunnelOnly=*/true));
        std::optional<nlohmann::json> path;
        EXPECT_TRUE(waitFor([&] {
            const auto reply = egress.update(withProbe, true, true);
            const auto json = nlohmann::json::parse(reply.value_or("null"), nullptr, false);
            if (json.is_object() && json.contains("egress")) path = json["egress"];
            return path.has_value();
        }, 20s)) << "no egress path through the tunnel";
        if (path) {
            EXPECT_EQ((*path)["destination"]["label"], kFarAddress) << path->dump();
            EXPECT_EQ((*path)["destination"]["countryCode"], "FR") << path->dump();
            EXPECT_EQ((*path)["reached"], true) << path->dump();
        }
    }

    // Every packet passes through the tap: what it counted in one lease is
    // what the kernel counted on the device over the same time. The device
    // counts a packet a moment before the tap does, so both edges of the
    // window are taken while nothing crosses: the cancelled trace above may
    // still have a probe or its answer in flight, and the exchange's TCP
    // teardown follows it by an unknown time on a loaded machine. Nothing
    // but this test's traffic crosses meanwhile: neither end's device
    // solicits routers (ours has no IPv6 address, checked above; the test
    // server's has no IPv6), so nothing unlocated is expected.
    ASSERT_TRUE(waitUntilQuiet(device)) << "the tunnel never went quiet before the exchange";
    ASSERT_TRUE(readAtlas().has_value());
    const auto before = deviceBytes(device);
    ASSERT_TRUE(talkToFarAddress());
    ASSERT_TRUE(waitUntilQuiet(device)) << "the tunnel never went quiet after the exchange";
    const auto after = deviceBytes(device);
    const auto lease = readAtlas();
    ASSERT_TRUE(lease.has_value());
    std::int64_t tapBytes = 0;
    for (const auto& country : lease->traffic) tapBytes += country.bytes;
    EXPECT_EQ(lease->unlocatedPackets, 0);
    EXPECT_EQ(tapBytes, (after.first - before.first) + (after.second - before.second));

    // A clock tick records the tunnel's and the transport's counters.
    const auto counted = [&] {
        for (const auto& record : diagnostics()) {
            if (record.event != DiagnosticEvent::adapterTraffic || !record.metrics) continue;
            std::map<std::string, std::int64_t> m(record.metrics->begin(), record.metrics->end());
            if (m["tunnelPacketsOut"] >= 4 && m["tunnelPacketsIn"] >= 4 && m["tunnelBytesOut"] > 0 &&
                m["tunnelBytesIn"] > 0 && m["transportBytesIn"] > 0 && m["transportBytesOut"] > 0 &&
                m["transportPacketsIn"] > 0 && m["transportPacketsOut"] > 0 && m["lastReceiveAgeMs"] >= 0) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(waitFor(counted, 20s)) << "no clock tick with the session's counters";
    // The interface counters are what crossed the packet flow, so a tick in
    // a quiet moment agrees with the device's own.
    const auto agrees = [&] {
        const auto [received, sent] = deviceBytes(device);
        const auto records = diagnostics();
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (it->event != DiagnosticEvent::adapterTraffic || !it->metrics) continue;
            std::map<std::string, std::int64_t> m(it->metrics->begin(), it->metrics->end());
            return m["tunnelBytesIn"] == received && m["tunnelBytesOut"] == sent;
        }
        return false;
    };
    EXPECT_TRUE(waitFor(agrees, 20s)) << "the tunnel counters never agreed with the device's: " << [&] {
        const auto [received, sent] = deviceBytes(device);
        std::string last;
        for (const auto& record : diagnostics()) {
            if (record.event != DiagnosticEvent::adapterTraffic || !record.metrics) continue;
            std::map<std::string, std::int64_t> m(record.metrics->begin(), record.metrics->end());
            last = std::to_string(m["tunnelBytesIn"]) + "/" + std::to_string(m["tunnelBytesOut"]);
        }
        return "device " + std::to_string(received) + "/" + std::to_string(sent) + ", last tick " + last;
    }();

    // The server goes away: the session reasserts; it comes back: connected
    // again on the same device.
    ASSERT_TRUE(capture("bash " + serverScript().string() + " server-stop " + server_.string()).ok);
    EXPECT_TRUE(waitFor([&] { return sessionStatus() == VpnStatus::reasserting; }, 20s)) << sessionStatusName();
    EXPECT_EQ(store_->state(), VpnPhase::reconnecting);
    ASSERT_TRUE(capture("bash " + serverScript().string() + " server-start " + server_.string()).ok);
    EXPECT_TRUE(waitFor([&] { return sessionStatus() == VpnStatus::connected; }, 30s)) << sessionStatusName();
    EXPECT_EQ(tunnelDevice(), device);
    EXPECT_TRUE(talkToFarAddress());

    // Stop removes the tunnel, its routes and its DNS.
    auto disconnected = run(vpn.disconnect());
    EXPECT_EQ(disconnected.error, std::nullopt);
    EXPECT_EQ(disconnected.snapshot.state, VpnPhase::disconnected);
    EXPECT_EQ(tunnelDevice(), "");
    EXPECT_EQ(routeDevice(kFarAddress), "") << "nothing routes into the tunnel any more";
    EXPECT_EQ(capture("ip -4 route show 0.0.0.0/1").output, "");
    EXPECT_EQ(routeDevice(kServerAddress), "hvc" + tag_);
    EXPECT_EQ(readFile("/etc/resolv.conf"), kOriginalResolvConf) << "the original resolv.conf is back";
    EXPECT_FALSE(readAtlas().has_value()) << "no tunnel, no atlas answer";
}

TEST_F(OpenVpnSessionEndToEndTest, DirectivesThatWouldRunACommandRunNothing) {
    auto& vpn = coordinator();
    auto permission = run(vpn.requestPermissions());
    ASSERT_TRUE(permission.ok());
    ASSERT_EQ(*permission, VpnPermission::granted);
    const fs::path marker = dir_ / "marker";
    // Each directive would have a client that honours it run
    // /bin/touch <marker> (as root), or load a plugin that does. The core
    // honours none of them: the session connects, carries traffic, ends,
    // and nothing runs at any step.
    const std::string touch = "\"/bin/touch " + marker.string() + "\"";
    const std::string directives = "script-security 2\n"
                                   "up " + touch + "\n"
                                   "route-up " + touch + "\n"
                                   "down " + touch + "\n"
                                   "tls-verify " + touch + "\n"
                                   "ipchange " + touch + "\n"
                                   "learn-address " + touch + "\n"
                                   "plugin " + (dir_ / "plugin.so").string() + "\n"
                                   "setenv HALVO_MARKER " + marker.string() + "\n";
    auto connected = run(vpn.connect("test-1", profile_ + directives));
    ASSERT_EQ(connected.error, std::nullopt);
    EXPECT_TRUE(talkToFarAddress());
    EXPECT_EQ(run(vpn.disconnect()).error, std::nullopt);
    EXPECT_EQ(tunnelDevice(), "");
    EXPECT_FALSE(fs::exists(marker)) << "a directive of the profile ran a command";
}

}  // namespace
}  // namespace halvo
