// The daemon adapter with Debian's openvpn on both ends, in two network
// namespaces joined by a veth pair (root only; nothing leaves them): a
// server with a test PKI made at run time by the openssl command, pushing a
// TEST-NET route, DNS and redirect-gateway, and the adapter in the client
// namespace. The test plays the extension's host, which brings the settings
// up with the real applier (its resolver file in the test's folder).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/OpenVpnAdapter/DaemonOpenVpnAdapter.h"
#include "Platform/OpenVpnAdapter/DaemonProcess.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsApplier.h"
#include "Platform/OpenVpnAdapter/tests/PlatformErrorPrinting.h"
#include "Platform/Sockets/tests/NetworkNamespace.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::NetworkNamespace;
using Event = OpenVpnAdapterEvent;

constexpr const char* kOpenVpn = "/usr/sbin/openvpn";
constexpr const char* kOpenSsl = "/usr/bin/openssl";
constexpr const char* kOriginalResolvConf = "nameserver 10.213.0.254\n";

bool shell(const std::string& command) {
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder removed with everything in it, also when the test fails.
struct TemporaryFolder {
    TemporaryFolder() {
        char pattern[] = "/tmp/halvo-ovpn-e2e-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~TemporaryFolder() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
    std::filesystem::path path;
};

// A CA, a server and a client certificate (P-256), and a tls-crypt key.
bool makeTestPki(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    {
        std::ofstream ext(dir / "ext.cnf");
        ext << "[srv]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
               "[cli]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n";
    }
    const std::string ssl = kOpenSsl;
    if (!shell(ssl + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/ca.key -out " + d +
               "/ca.crt -days 2 -subj /CN=halvo-test-ca -addext basicConstraints=critical,CA:TRUE -addext "
               "keyUsage=critical,keyCertSign,cRLSign")) {
        return false;
    }
    for (const std::string n : {"srv", "cli"}) {
        const std::string cn = n == "srv" ? "halvo-test-server" : "halvo-test-client";
        if (!shell(ssl + " req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/" + n + ".key -out " +
                   d + "/" + n + ".csr -subj /CN=" + cn) ||
            !shell(ssl + " x509 -req -in " + d + "/" + n + ".csr -CA " + d + "/ca.crt -CAkey " + d +
                   "/ca.key -CAcreateserial -out " + d + "/" + n + ".crt -days 2 -extfile " + d + "/ext.cnf -extensions " + n)) {
            return false;
        }
    }
    return shell(std::string(kOpenVpn) + " --genkey secret " + d + "/tc.key");
}

// Counts what passes between the adapter and the mirror, as the tap would,
// with the remote IPv4 addresses it saw.
class CountingFlow final : public PacketFlow {
public:
    explicit CountingFlow(std::shared_ptr<PacketFlow> inner) : inner_(std::move(inner)) {}
    void readPackets(ReadCompletion completion) override {
        inner_->readPackets([this, completion = std::move(completion)](std::span<const PacketBytes> p, std::span<const PacketProtocol> f) {
            note(p, 16, sentTo_);
            completion(p, f);
        });
    }
    bool writePackets(std::span<const PacketBytes> p, std::span<const PacketProtocol> f) override {
        note(p, 12, receivedFrom_);
        return inner_->writePackets(p, f);
    }
    bool sentTo(const std::string& a) const { return has(sentTo_, a); }
    bool receivedFrom(const std::string& a) const { return has(receivedFrom_, a); }

private:
    void note(std::span<const PacketBytes> packets, std::size_t offset, std::set<std::string>& into) {
        std::lock_guard lock(mutex_);
        for (const PacketBytes& p : packets) {
            if (p.size() < 20 || (p[0] >> 4) != 4) continue;
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, p.data() + offset, text, sizeof text);
            into.insert(text);
        }
    }
    bool has(const std::set<std::string>& s, const std::string& a) const {
        std::lock_guard lock(mutex_);
        return s.count(a) != 0;
    }
    std::shared_ptr<PacketFlow> inner_;
    mutable std::mutex mutex_;
    std::set<std::string> sentTo_;
    std::set<std::string> receivedFrom_;
};

// Stands in for the extension's host: applies the settings to the
// daemon's device with the applier. The adapter calls it on its own thread,
// which lives in the client namespace, and so does the applier's work.
class NamespaceHost final : public OpenVpnAdapterDelegate {
public:
    NamespaceHost(std::shared_ptr<TunnelDeviceMirror> mirror, TunnelSettingsApplier::Options options)
        : applier_([mirror] { return mirror->device(); }, std::move(options)) {}

    void onAdapterNetworkSettings(OpenVpnAdapter&, OpenVpnSessionId, std::optional<PacketTunnelNetworkSettings> settings,
                                  NetworkSettingsCompletion completion) override {
        std::optional<PlatformError> answer;
        applier_.applySettings(settings, [&](std::optional<PlatformError> error) { answer = std::move(error); });
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(settings);
            answers_.push_back(answer);
        }
        cv_.notify_all();
        completion(answer);
    }
    void onAdapterEvent(OpenVpnAdapter&, OpenVpnSessionId, OpenVpnAdapterEvent event, std::optional<std::string>) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        cv_.notify_all();
    }
    void onAdapterError(OpenVpnAdapter&, OpenVpnSessionId, const OpenVpnAdapterError& error) override {
        std::lock_guard lock(mutex_);
        errors_.emplace_back(error.code, error.isFatal());
        cv_.notify_all();
    }
    void onAdapterClockTick(OpenVpnAdapter& adapter, OpenVpnSessionId) override {
        const auto interface = adapter.interfaceStatistics();
        const auto transport = adapter.transportStatistics();
        std::lock_guard lock(mutex_);
        ticks_.emplace_back(interface, transport);
        cv_.notify_all();
    }

    // Waits for adapter reports (they come from real processes).
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, done);
    }
    // Inside waitFor's predicate only (the lock is held there).
    std::size_t count(Event e) const {
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), e));
    }
    template <typename T>
    T copy(const T& field) {
        std::lock_guard lock(mutex_);
        return field;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<std::pair<std::int64_t, bool>> errors_;
    std::vector<std::optional<PacketTunnelNetworkSettings>> requests_;
    std::vector<std::optional<PlatformError>> answers_;  // one per request
    std::vector<std::pair<OpenVpnInterfaceStatistics, OpenVpnTransportStatistics>> ticks_;

private:
    TunnelSettingsApplier applier_;
};

class OpenVpnDaemonNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testing::networkNamespacesUnavailable()) GTEST_SKIP() << *why;
        if (!std::filesystem::exists(kOpenVpn) || !std::filesystem::exists(kOpenSsl)) {
            GTEST_SKIP() << "needs Debian's openvpn and openssl (scripts/setup.sh)";
        }
        ASSERT_FALSE(folder_.path.empty());
        ASSERT_TRUE(makeTestPki(folder_.path));
        server_ = NetworkNamespace::create("ovs");
        client_ = NetworkNamespace::create("ovc");
        ASSERT_TRUE(server_ && client_);
        ASSERT_TRUE(testing::linkNamespaces(*server_, "hv-s", "10.213.0.1/24", *client_, "hv-c", "10.213.0.2/24"));
        // The TEST-NET address answered at the far end of the tunnel.
        ASSERT_TRUE(server_->ip("addr add 203.0.113.1/32 dev lo"));

        const std::string d = folder_.path.string();
        std::ofstream(folder_.path / "server.conf")
            << "dev tun\nproto udp\nlocal 10.213.0.1\nport 1194\nserver 10.214.0.0 255.255.255.0\ntopology subnet\n"
            << "ca " << d << "/ca.crt\ncert " << d << "/srv.crt\nkey " << d << "/srv.key\ndh none\ntls-crypt " << d
            << "/tc.key\npush \"route 203.0.113.0 255.255.255.0\"\npush \"redirect-gateway def1\"\n"
            << "push \"dhcp-option DNS 10.214.0.1\"\nkeepalive 1 3\nverb 3\n";
        ASSERT_TRUE(startServer());
    }

    // Runs the server in its namespace; true once it is ready.
    bool startServer() {
        const auto log = folder_.path / "server.log";
        std::filesystem::remove(log);
        {
            NetworkNamespace::Inside inside(*server_);
            if (!inside.entered()) return false;
            DaemonProcessSpec spec;
            spec.program = kOpenVpn;
            spec.arguments = {"--config", (folder_.path / "server.conf").string(), "--log", log.string()};
            auto process = DaemonProcess::spawn(spec);
            if (!process) return false;
            serverProcess_ = std::move(*process);
        }
        // Its readiness is no event we could wait on: look at its log.
        for (int i = 0; i < 200; ++i) {
            if (readFile(log).find("Initialization Sequence Completed") != std::string::npos) return true;
            if (serverProcess_->tryReap()) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // One UDP datagram from the client namespace to the TEST-NET address at
    // the far end of the tunnel and its echo back.
    bool echoThroughTunnel() {
        sockaddr_in far{};
        far.sin_family = AF_INET;
        far.sin_port = htons(9999);
        ::inet_pton(AF_INET, "203.0.113.1", &far.sin_addr);
        UniqueFd echo;
        UniqueFd sender;
        {
            NetworkNamespace::Inside inside(*server_);
            echo.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            if (!inside.entered() || ::bind(echo.get(), reinterpret_cast<sockaddr*>(&far), sizeof far) != 0) return false;
        }
        {
            NetworkNamespace::Inside inside(*client_);
            sender.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            if (!inside.entered() || !sender) return false;
        }
        if (::sendto(sender.get(), "atlas", 5, 0, reinterpret_cast<sockaddr*>(&far), sizeof far) != 5) return false;
        pollfd p{echo.get(), POLLIN, 0};
        if (::poll(&p, 1, 3000) != 1) return false;
        char buffer[64];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(echo.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n != 5 || ::sendto(echo.get(), buffer, 5, 0, reinterpret_cast<sockaddr*>(&from), length) != 5) return false;
        p = pollfd{sender.get(), POLLIN, 0};
        return ::poll(&p, 1, 3000) == 1 && ::recv(sender.get(), buffer, sizeof buffer, 0) == 5;
    }

    std::string clientProfile() const {
        const auto& d = folder_.path;
        return "client\ndev tun\nproto udp\nremote 10.213.0.1 1194\nnobind\nremote-cert-tls server\n"
               "verify-x509-name halvo-test-server name\nconnect-retry 1 2\n<ca>\n" +
               readFile(d / "ca.crt") + "</ca>\n<cert>\n" + readFile(d / "cli.crt") + "</cert>\n<key>\n" +
               readFile(d / "cli.key") + "</key>\n<tls-crypt>\n" + readFile(d / "tc.key") + "</tls-crypt>\n";
    }

    static OpenVpnAdapterConfiguration configuration(const std::string& profile) {
        OpenVpnAdapterConfiguration c;
        c.fileContent.assign(profile.begin(), profile.end());
        c.fileContent.push_back(0);
        c.tunPersist = true;
        c.clockTickIntervalMs = 1000;
        return c;
    }

    // Made as an extension host would; the adapter's thread, and so the
    // daemon, lives in the client namespace.
    void makeAdapter() {
        DaemonOpenVpnAdapter::Options options;
        options.upHelperProgram = HALVO_OPENVPN_UP_HELPER;
        options.runtimeDirectory = folder_.path.string();
        DaemonOpenVpnAdapterSetup setup = makeDaemonOpenVpnAdapterSetup(std::move(options));
        mirror_ = setup.packetFlow;
        flow_ = std::make_shared<CountingFlow>(mirror_);
        TunnelSettingsApplier::Options applierOptions;
        applierOptions.resolvConf.path = (folder_.path / "resolv.conf").string();
        applierOptions.resolvConf.stateDirectory = (folder_.path / "state").string();
        applierOptions.resolved.varlinkSocketPath = (folder_.path / "no-resolved").string();
        std::ofstream(folder_.path / "resolv.conf") << kOriginalResolvConf;
        host_ = std::make_shared<NamespaceHost>(mirror_, std::move(applierOptions));
        NetworkNamespace::Inside inside(*client_);
        ASSERT_TRUE(inside.entered());
        adapter_ = std::dynamic_pointer_cast<DaemonOpenVpnAdapter>(setup.makeAdapter());
        ASSERT_NE(adapter_, nullptr);
        adapter_->setDelegate(host_);
    }

    // Declared in the order of building; torn down in reverse, also on failure.
    TemporaryFolder folder_;
    std::unique_ptr<NetworkNamespace> server_;
    std::unique_ptr<NetworkNamespace> client_;
    std::unique_ptr<DaemonProcess> serverProcess_;
    std::shared_ptr<TunnelDeviceMirror> mirror_;
    std::shared_ptr<CountingFlow> flow_;
    std::shared_ptr<NamespaceHost> host_;
    std::shared_ptr<DaemonOpenVpnAdapter> adapter_;
};

TEST_F(OpenVpnDaemonNamespaceTest, ATunnelCarriesTrafficReassertsAndEnds) {
    makeAdapter();
    ASSERT_TRUE(adapter_->apply(configuration(clientProfile())).ok()) << adapter_->lastRefusal()->reason;
    adapter_->connect(flow_);
    ASSERT_TRUE(host_->waitFor([&] { return host_->count(Event::connected) == 1 || !host_->errors_.empty(); }));
    const auto errors = host_->copy(host_->errors_);
    ASSERT_TRUE(errors.empty()) << errors.front().first;

    // The pushed settings, as the daemon handed them to the up-helper.
    const auto requests = host_->copy(host_->requests_);
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(requests[0]);
    const PacketTunnelNetworkSettings& s = *requests[0];
    EXPECT_EQ(s.tunnelRemoteAddress, "10.213.0.1");
    ASSERT_TRUE(s.ipv4Settings);
    EXPECT_EQ(s.ipv4Settings->addresses, std::vector<std::string>{"10.214.0.2"});
    EXPECT_EQ(s.ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.255.0"});
    EXPECT_EQ(s.ipv4Settings->includedRoutes,
              (std::vector<IPv4Route>{{"203.0.113.0", "255.255.255.0", "10.214.0.1"}, IPv4Route::defaultRoute()}));
    EXPECT_EQ(s.ipv4Settings->excludedRoutes, (std::vector<IPv4Route>{{"10.213.0.1", "255.255.255.255", std::nullopt}}));
    ASSERT_TRUE(s.dnsSettings);
    EXPECT_EQ(s.dnsSettings->servers, std::vector<std::string>{"10.214.0.1"});
    EXPECT_EQ(s.mtu, 1500);
    const auto device = mirror_->device();
    ASSERT_TRUE(device);

    // The applier brought them up: the halves of the default route and the
    // DNS server into the tunnel, the server itself kept on the veth.
    EXPECT_EQ(host_->copy(host_->answers_), std::vector<std::optional<PlatformError>>{std::nullopt});
    EXPECT_TRUE(client_->run("ip route show exact 0.0.0.0/1 dev " + device->name + " | grep -q ."));
    EXPECT_TRUE(client_->run("ip route show exact 10.214.0.1/32 dev " + device->name + " | grep -q ."));
    EXPECT_TRUE(client_->run("ip route show exact 10.213.0.1/32 dev hv-c | grep -q ."));
    EXPECT_NE(readFile(folder_.path / "resolv.conf").find("\nnameserver 10.214.0.1\n"), std::string::npos);

    // Traffic to a TEST-NET address goes through the tunnel and back, and
    // the flow sees both directions.
    EXPECT_TRUE(echoThroughTunnel());
    EXPECT_TRUE(echoThroughTunnel());
    EXPECT_TRUE(host_->waitFor([&] { return flow_->sentTo("203.0.113.1") && flow_->receivedFrom("203.0.113.1"); }, 5s));
    // The daemon reports byte counts once a second, so under load the first
    // tick after the echoes may still carry the previous counts: wait for
    // one that has seen them.
    ASSERT_TRUE(host_->waitFor(
        [&] {
            const auto& ticks = host_->ticks_;  // waitFor holds the lock
            return !ticks.empty() && ticks.back().second.bytesIn > 0 && ticks.back().second.bytesOut > 0;
        },
        15s));
    {
        const auto [interface, transport] = host_->copy(host_->ticks_).back();
        EXPECT_GE(interface.packetsOut, 2);
        EXPECT_GE(interface.packetsIn, 2);
        EXPECT_GT(transport.bytesIn, 0);
        EXPECT_GT(transport.bytesOut, 0);
        EXPECT_TRUE(transport.lastPacketReceived);
    }

    // The server goes away: the session reasserts; it comes back: the
    // session is up again on the same device.
    serverProcess_.reset();
    ASSERT_TRUE(host_->waitFor([&] { return host_->count(Event::reconnecting) >= 1; }));
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(host_->waitFor([&] { return host_->count(Event::connected) >= 2; }, 30s));
    EXPECT_TRUE(echoThroughTunnel());
    EXPECT_EQ(mirror_->device(), device);

    adapter_->disconnect();
    ASSERT_TRUE(host_->waitFor([&] { return host_->count(Event::disconnected) == 1; }));
    EXPECT_FALSE(host_->copy(host_->requests_).back());  // the settings were torn down
    EXPECT_FALSE(host_->copy(host_->answers_).back());   // ... completely
    EXPECT_FALSE(client_->run("ip route show exact 10.213.0.1/32 | grep -q ."));
    EXPECT_EQ(readFile(folder_.path / "resolv.conf"), kOriginalResolvConf);
    EXPECT_TRUE(host_->copy(host_->errors_).empty());
    EXPECT_FALSE(client_->ip("link show " + device->name));  // the device went with the daemon
    EXPECT_FALSE(mirror_->device());
}

TEST_F(OpenVpnDaemonNamespaceTest, AProfileThatRunsACommandIsRefusedAndNothingRuns) {
    makeAdapter();
    const auto marker = folder_.path / "marker";
    const auto refused = adapter_->apply(configuration(clientProfile() + "script-security 2\nup \"/usr/bin/touch " +
                                                       marker.string() + "\"\n"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, kOpenVpnConfigurationFailure);
    adapter_->connect(flow_);
    ASSERT_TRUE(host_->waitFor([&] { return host_->count(Event::disconnected) == 1; }));
    EXPECT_EQ(host_->copy(host_->errors_), (std::vector<std::pair<std::int64_t, bool>>{{kOpenVpnConfigurationFailure, true}}));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace halvo
