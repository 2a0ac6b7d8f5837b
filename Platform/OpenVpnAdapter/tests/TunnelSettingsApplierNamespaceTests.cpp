// The settings applier against the kernel, in a network namespace (root
// only): a tun device as the tunnel, a veth to a second namespace as the
// uplink with a default gateway. What it did is read back with `ip -j`.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/OpenVpnAdapter/tests/PlatformErrorPrinting.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsApplier.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsError.h"
#include "Platform/Sockets/tests/NetworkNamespace.h"

namespace halvo {

namespace {

namespace fs = std::filesystem;
using testing::NetworkNamespace;
using json = nlohmann::json;
using Routes = std::set<std::string>;

// The tun device each test creates in ns_; the expected routes, addresses and resolver contents
// all name it.
constexpr const char* kTun = "tun7";
// Written to the temporary resolv.conf before each test; restore checks compare against it byte
// for byte.
constexpr const char* kOriginalResolvConf = "nameserver 198.51.100.1\n";

// A missing file reads as an empty string.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// `ip -n <ns> -j <arguments>` as JSON (null when it fails).
json ipJson(const NetworkNamespace& ns, const std::string& arguments) {
    // The command runs through the shell with stderr discarded, so a failing ip call shows up only
    // in its exit status.
    FILE* pipe = ::popen(("ip -n " + ns.name() + " -j " + arguments + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return nullptr;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose returns the command's wait status, so any non-zero exit makes the result null.
    if (::pclose(pipe) != 0) return nullptr;
    // With exceptions off, malformed output yields a discarded value, which the callers' is_array
    // checks reject.
    return json::parse(out, nullptr, false);
}

class TunnelSettingsApplierTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped, not failed, where network namespaces cannot be created.
        if (auto why = testing::networkNamespacesUnavailable()) GTEST_SKIP() << *why;
        char pattern[] = "/tmp/halvo-applier-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        std::ofstream(folder_ / "resolv.conf") << kOriginalResolvConf;
        uplink_ = NetworkNamespace::create("upl");
        ns_ = NetworkNamespace::create("apl");
        ASSERT_TRUE(uplink_ && ns_);
        ASSERT_TRUE(testing::linkNamespaces(*uplink_, "hv-u", "198.51.100.1/24", *ns_, "hv-a", "198.51.100.2/24"));
        ASSERT_TRUE(ns_->ip("route add default via 198.51.100.1"));
        ASSERT_TRUE(ns_->ip("route add blackhole 10.99.0.0/16"));
        ASSERT_TRUE(ns_->ip(std::string("tuntap add dev ") + kTun + " mode tun"));
        // if_nametoindex resolves in the calling thread's network namespace, so the index is read
        // while inside is in scope.
        NetworkNamespace::Inside inside(*ns_);
        ASSERT_TRUE(inside.entered());
        index_ = static_cast<int>(::if_nametoindex(kTun));
        ASSERT_GT(index_, 0);
    }
    void TearDown() override {
        if (!folder_.empty()) fs::remove_all(folder_);
    }

    TunnelSettingsApplier::Options options(bool withResolved = false) const {
        TunnelSettingsApplier::Options o;
        o.resolvConf.path = (folder_ / "resolv.conf").string();
        o.resolvConf.stateDirectory = (folder_ / "state").string();
        // Each flag picks between a path a test can fill and a name that never exists, which
        // decides which DNS backend the applier can find.
        o.resolvConf.resolvconfProgram = (folder_ / (withResolvconf_ ? "resolvconf" : "no-resolvconf")).string();
        o.resolved.varlinkSocketPath = (folder_ / (withResolved ? "resolve.socket" : "no-resolved")).string();
        o.resolved.resolvectlProgram = (folder_ / "resolvectl").string();
        // Pointing resolved's namespace at ns_ makes the namespace check match, because apply()
        // runs inside ns_.
        o.resolved.networkNamespacePath = "/run/netns/" + ns_->name();  // resolved "runs" in the test's namespace
        return o;
    }
    std::unique_ptr<TunnelSettingsApplier> makeApplier(std::optional<TunnelDevice> device = std::nullopt) {
        // By default the callback returns tun7 with the index found in SetUp, and it returns the
        // same device on every call.
        if (!device) device = TunnelDevice{kTun, index_};
        return std::make_unique<TunnelSettingsApplier>([device] { return device; }, options());
    }
    // Requests run in the caller's namespace.
    std::optional<PlatformError> apply(TunnelSettingsApplier& applier, const PacketTunnelNetworkSettings& s) {
        // The applier works in whatever network namespace the calling thread is in, so each call
        // enters ns_ for its duration.
        NetworkNamespace::Inside inside(*ns_);
        EXPECT_TRUE(inside.entered());
        return applier.apply(s);
    }
    std::optional<PlatformError> tearDown(TunnelSettingsApplier& applier) {
        NetworkNamespace::Inside inside(*ns_);
        EXPECT_TRUE(inside.entered());
        return applier.tearDown();
    }

    // "dst dev X [via G]" for every route of the main table of a family.
    Routes routes(const char* family) const {
        Routes out;
        const json list = ipJson(*ns_, std::string(family) + " route show table main");
        // A failed ip call gives a set that never equals an expected one.
        if (!list.is_array()) return {"<ip failed>"};
        for (const json& r : list) {
            // Routes marked with the kernel protocol are skipped, such as the prefix routes the
            // addresses bring.
            if (r.value("protocol", "") == "kernel") continue;  // the addresses' own prefix routes
            std::string text = r.value("type", "unicast") == "unicast" ? "" : r.value("type", "") + " ";
            text += r.value("dst", "?") + " dev " + r.value("dev", "-");
            if (r.contains("gateway")) text += " via " + r["gateway"].get<std::string>();
            out.insert(text);
        }
        return out;
    }
    std::set<std::string> addresses() const {
        std::set<std::string> out;
        const json list = ipJson(*ns_, std::string("addr show dev ") + kTun);
        if (!list.is_array() || list.empty()) return {};
        // Link-scope addresses are left out; a missing device gives an empty set.
        for (const json& a : list[0].value("addr_info", json::array())) {
            if (a.value("scope", "") == "link") continue;
            out.insert(a.value("local", "?") + "/" + std::to_string(a.value("prefixlen", -1)));
        }
        return out;
    }
    json link() const {
        const json list = ipJson(*ns_, std::string("link show dev ") + kTun);
        return list.is_array() && !list.empty() ? list[0] : json();
    }
    bool linkUp() const {
        // "UP" in ip's JSON flags list is the administrative up flag.
        const json flags = link().value("flags", json::array());
        return std::find(flags.begin(), flags.end(), "UP") != flags.end();
    }
    std::string resolvConf() const { return readAll(folder_ / "resolv.conf"); }

    // The system's own routes, there before and after every test.
    const Routes systemV4_ = {"default dev hv-a via 198.51.100.1", "blackhole 10.99.0.0/16 dev -"};

    // IPv6 on the uplink too, with a default route out through it.
    void addIPv6Uplink() {
        // nodad makes the addresses usable at once, with no duplicate address detection to wait
        // for.
        ASSERT_TRUE(uplink_->ip("addr add 3fff:1::1/64 dev hv-u nodad"));
        ASSERT_TRUE(ns_->ip("addr add 3fff:1::2/64 dev hv-a nodad"));
        // This is the IPv6 default route that blocking must override and teardown must bring back
        // into use.
        ASSERT_TRUE(ns_->ip("-6 route add default via 3fff:1::1"));
    }
    // Whether a UDP socket in the namespace can be connected to `address`
    // (the kernel has a route for it); otherwise the errno value.
    int connectFrom(const char* address) {
        NetworkNamespace::Inside inside(*ns_);
        EXPECT_TRUE(inside.entered());
        // Only IPv6 addresses can be checked here, because inet_pton is called with AF_INET6.
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(9);
        EXPECT_EQ(::inet_pton(AF_INET6, address, &to.sin6_addr), 1);
        UniqueFd socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // connect on a datagram socket sends nothing; it fails only when the kernel has no usable
        // route, and errno is returned before the socket closes.
        if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return errno;
        return 0;
    }
    fs::path stateFile() const { return folder_ / "state" / TunnelStateFile::kFileName; }

    // A test sets this before the first options() or makeApplier() call for it to take effect.
    bool withResolvconf_ = false;
    fs::path folder_;
    std::unique_ptr<NetworkNamespace> uplink_;
    std::unique_ptr<NetworkNamespace> ns_;
    int index_ = 0;
};

// Settings that exercise every part of the applier: MTU, IPv4 with default and gateway routes,
// three kinds of excluded route, an IPv6 default, and DNS with one server inside the tunnel and
// one at the tunnel server.
PacketTunnelNetworkSettings fullSettings() {
    PacketTunnelNetworkSettings s;
    s.tunnelRemoteAddress = "192.0.2.7";
    s.mtu = 1400;
    s.ipv4Settings = IPv4Settings{{"10.8.0.2"}, {"255.255.255.0"},
                                  std::vector<IPv4Route>{IPv4Route::defaultRoute(), {"203.0.113.0", "255.255.255.0", "10.8.0.1"}},
                                  std::vector<IPv4Route>{{"192.0.2.7", "255.255.255.255", std::nullopt},     // via the gateway
                                                         {"198.51.100.9", "255.255.255.255", std::nullopt},  // on the uplink's link
                                                         {"10.99.1.0", "255.255.255.0", std::nullopt}}};     // goes nowhere now
    s.ipv6Settings = IPv6Settings{{"3fff:8::2"}, {64}, std::vector<IPv6Route>{IPv6Route::defaultRoute()}, std::nullopt};
    // The third list holds one empty string, yet the expected plan's third list is empty, so an
    // empty name is expected to be dropped.
    s.dnsSettings = DNSSettings{{"10.8.0.1", "192.0.2.7"}, std::vector<std::string>{"corp.example"}, std::vector<std::string>{""}};
    return s;
}

TEST_F(TunnelSettingsApplierTest, AppliesReplacesAndTearsDown) {
    auto applier = makeApplier();
    ASSERT_EQ(apply(*applier, fullSettings()), std::nullopt);

    EXPECT_EQ(link().value("mtu", 0), 1400);
    EXPECT_TRUE(linkUp());
    EXPECT_EQ(addresses(), (std::set<std::string>{"10.8.0.2/24", "3fff:8::2/64"}));
    Routes v4 = systemV4_;
    v4.insert({"0.0.0.0/1 dev tun7", "128.0.0.0/1 dev tun7", "203.0.113.0/24 dev tun7",
               "10.8.0.1 dev tun7",                        // the DNS server inside the tunnel
               "192.0.2.7 dev hv-a via 198.51.100.1",      // the server, and the DNS server there
               "198.51.100.9 dev hv-a"});
    EXPECT_EQ(routes("-4"), v4);
    const Routes v6 = routes("-6");
    EXPECT_TRUE(v6.count("::/1 dev tun7") && v6.count("8000::/1 dev tun7")) << json(v6).dump();
    EXPECT_EQ(resolvConf(), ResolvConfFile::contents(TunnelDnsPlan{{"10.8.0.1", "192.0.2.7"}, {"corp.example"}, {}}, kTun));

    // A second request replaces the first: what is no longer asked for goes.
    PacketTunnelNetworkSettings second;
    second.tunnelRemoteAddress = "192.0.2.7";
    second.ipv4Settings = IPv4Settings{{"10.8.0.3"}, {"255.255.0.0"},
                                       std::vector<IPv4Route>{{"203.0.113.0", "255.255.255.0", std::nullopt}},
                                       std::vector<IPv4Route>{{"192.0.2.7", "255.255.255.255", std::nullopt}}};
    // With no domain lists given, the expected plan's two lists are empty.
    second.dnsSettings = DNSSettings{{"10.8.0.53"}, std::nullopt, std::nullopt};
    ASSERT_EQ(apply(*applier, second), std::nullopt);
    EXPECT_EQ(link().value("mtu", 0), 1400);  // no MTU asked: left as it is
    EXPECT_EQ(addresses(), (std::set<std::string>{"10.8.0.3/16"}));
    v4 = systemV4_;
    v4.insert({"203.0.113.0/24 dev tun7", "10.8.0.53 dev tun7", "192.0.2.7 dev hv-a via 198.51.100.1"});
    EXPECT_EQ(routes("-4"), v4);
    // The IPv6 settings are absent in this request, so the IPv6 default halves are expected to be
    // removed.
    EXPECT_FALSE(routes("-6").count("::/1 dev tun7"));
    EXPECT_EQ(resolvConf(), ResolvConfFile::contents(TunnelDnsPlan{{"10.8.0.53"}, {}, {}}, kTun));

    ASSERT_EQ(tearDown(*applier), std::nullopt);
    EXPECT_FALSE(linkUp());
    EXPECT_EQ(addresses(), std::set<std::string>{});
    EXPECT_EQ(routes("-4"), systemV4_);
    EXPECT_EQ(resolvConf(), kOriginalResolvConf);
    // Once the original is back, the copy saved in the state directory is deleted.
    EXPECT_FALSE(fs::exists(folder_ / "state" / "resolv.conf.original"));

    // Nothing is up any more: tearing down again has nothing to do.
    EXPECT_EQ(tearDown(*applier), std::nullopt);
}

TEST_F(TunnelSettingsApplierTest, ANewDeviceTakesOverAndTheOldOneIsLeftBare) {
    // A session that reopens its device hands a new one to the next request.
    ASSERT_TRUE(ns_->ip("tuntap add dev tun8 mode tun"));
    TunnelDevice current{kTun, index_};
    TunnelSettingsApplier applier([&current] { return current; }, options());
    ASSERT_EQ(apply(applier, fullSettings()), std::nullopt);
    // Index 0 with a name; the next request must move everything to tun8.
    current = TunnelDevice{"tun8", 0};
    ASSERT_EQ(apply(applier, fullSettings()), std::nullopt);

    // linkUp and addresses() look at tun7, the old device, which is expected down and bare while
    // every tunnel route now names tun8.
    EXPECT_FALSE(linkUp());
    EXPECT_EQ(addresses(), std::set<std::string>{});
    Routes v4 = systemV4_;
    v4.insert({"0.0.0.0/1 dev tun8", "128.0.0.0/1 dev tun8", "203.0.113.0/24 dev tun8", "10.8.0.1 dev tun8",
               "192.0.2.7 dev hv-a via 198.51.100.1", "198.51.100.9 dev hv-a"});
    EXPECT_EQ(routes("-4"), v4);
    EXPECT_EQ(resolvConf(), ResolvConfFile::contents(TunnelDnsPlan{{"10.8.0.1", "192.0.2.7"}, {"corp.example"}, {}}, "tun8"));

    ASSERT_EQ(tearDown(applier), std::nullopt);
    EXPECT_EQ(routes("-4"), systemV4_);
    EXPECT_EQ(resolvConf(), kOriginalResolvConf);
}

TEST_F(TunnelSettingsApplierTest, TeardownAfterTheDeviceWentStillRemovesTheRest) {
    // With index 0 the applier has only the name to go by.
    auto applier = makeApplier(TunnelDevice{kTun, 0});  // found by name
    ASSERT_EQ(apply(*applier, fullSettings()), std::nullopt);
    // The device is deleted, so its routes vanish with it, while the uplink routes and the
    // resolver file remain for teardown.
    ASSERT_TRUE(ns_->ip(std::string("link del ") + kTun));  // the device went with its session
    ASSERT_EQ(tearDown(*applier), std::nullopt);
    EXPECT_EQ(routes("-4"), systemV4_);
    EXPECT_EQ(resolvConf(), kOriginalResolvConf);
}

TEST_F(TunnelSettingsApplierTest, AFailedRequestLeavesNothingBehind) {
    struct Case {
        const char* name;
        PacketTunnelNetworkSettings settings;
        std::optional<TunnelDevice> device;
        std::int64_t code;
    };
    auto badMask = fullSettings();
    badMask.ipv4Settings->subnetMasks = {"255.0.255.0"};
    // Everything but the last route goes in; that one would shadow the
    // uplink's own network, so it all comes out again.
    auto conflict = fullSettings();
    conflict.ipv4Settings->includedRoutes->push_back({"198.51.100.0", "255.255.255.0", std::nullopt});
    auto badDnsServer = fullSettings();
    // A host name where an address is expected.
    badDnsServer.dnsSettings->servers.push_back("ns.example");
    const std::vector<Case> cases = {
        {"invalid mask", badMask, std::nullopt, kTunnelSettingsInvalid},
        {"invalid DNS server", badDnsServer, std::nullopt, kTunnelSettingsInvalid},
        {"route conflict half-way", conflict, std::nullopt, kTunnelSettingsRouteFailed},
        {"no such device", fullSettings(), TunnelDevice{"tun9", 0}, kTunnelSettingsNoDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto applier = makeApplier(c.device);
        auto error = apply(*applier, c.settings);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, kTunnelSettingsErrorDomain);
        EXPECT_EQ(error->code, c.code) << error->description;
        // After every failure the whole state matches the start, and a teardown afterwards has
        // nothing to undo.
        EXPECT_FALSE(linkUp());
        EXPECT_EQ(addresses(), std::set<std::string>{});
        EXPECT_EQ(routes("-4"), systemV4_);
        EXPECT_EQ(resolvConf(), kOriginalResolvConf);
        EXPECT_EQ(tearDown(*applier), std::nullopt);
    }
}

TEST_F(TunnelSettingsApplierTest, UsesResolvedPerLinkSettingsWhenItRuns) {
    // resolved's socket and a resolvectl that logs what it is asked.
    std::ofstream(folder_ / "resolvectl") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << (folder_ / "log").string() << "\n";
    fs::permissions(folder_ / "resolvectl", fs::perms::owner_all);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (folder_ / "resolve.socket").c_str());
    // Binding creates the socket file at the path options(true) names, which is what lets the
    // applier see resolved.
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    {
        // A run without resolved crashed and left the resolver file ours.
        ResolvConfFile crashed(options().resolvConf);
        // Leaves resolv.conf rewritten, as a crashed file-based run would. The applier below is
        // expected to restore it when it switches to resolved.
        ASSERT_EQ(crashed.write(TunnelDnsPlan{{"10.8.0.1"}, {}, {}}, kTun), std::nullopt);
    }
    const TunnelDevice device{kTun, index_};
    TunnelSettingsApplier applier([device] { return device; }, options(/*withResolved=*/true));
    ASSERT_EQ(apply(applier, fullSettings()), std::nullopt);
    EXPECT_EQ(resolvConf(), kOriginalResolvConf);
    ASSERT_EQ(tearDown(applier), std::nullopt);
    const std::string i = std::to_string(index_);
    // Every command names the tun7 link index; the DNS commands match those of the first
    // ResolvedLinkDns test, and teardown adds revert.
    EXPECT_EQ(readAll(folder_ / "log"), "dns " + i + " 10.8.0.1 192.0.2.7\ndomain " + i + " corp.example ~.\ndefault-route " + i +
                                            " true\nrevert " + i + "\n");
    EXPECT_EQ(resolvConf(), kOriginalResolvConf);

    // resolved serving another namespace's links: the index would name one
    // of those, so the resolver file is used instead.
    auto elsewhere = options(/*withResolved=*/true);
    // PID 1's network namespace differs from ns_, so the namespace check fails and the applier
    // falls back to writing the file.
    elsewhere.resolved.networkNamespacePath = "/proc/1/ns/net";
    TunnelSettingsApplier outside([device] { return device; }, elsewhere);
    ASSERT_EQ(apply(outside, fullSettings()), std::nullopt);
    EXPECT_EQ(resolvConf(), ResolvConfFile::contents(TunnelDnsPlan{{"10.8.0.1", "192.0.2.7"}, {"corp.example"}, {}}, kTun));
    ASSERT_EQ(tearDown(outside), std::nullopt);
    EXPECT_EQ(resolvConf(), kOriginalResolvConf);
    // Searching from position 1 skips the "dns" at the log's start, so any second dns line would
    // fail this check.
    EXPECT_EQ(readAll(folder_ / "log").find("dns", 1), std::string::npos);  // resolvectl ran for the first applier only
}

// What the kernel answers for an unreachable route.
bool unreachable(int error) { return error == ENETUNREACH || error == EHOSTUNREACH; }

PacketTunnelNetworkSettings ipv4OnlyEverything() {
    PacketTunnelNetworkSettings s = fullSettings();
    s.ipv6Settings.reset();
    // IPv6 is blocked while no IPv6 settings are given.
    s.blockedAddressFamilies = std::vector<std::string>{"IPv6"};
    return s;
}

TEST_F(TunnelSettingsApplierTest, IPv6GoesNowhereWhileATunnelWithoutItIsUp) {
    addIPv6Uplink();
    ASSERT_EQ(connectFrom("3fff:99::1"), 0);  // out through the uplink before
    auto applier = makeApplier();
    ASSERT_EQ(apply(*applier, ipv4OnlyEverything()), std::nullopt);
    EXPECT_TRUE(unreachable(connectFrom("3fff:99::1")));
    EXPECT_TRUE(unreachable(connectFrom("8000::1")));
    EXPECT_EQ(connectFrom("3fff:1::1"), 0);  // the local network stays reachable
    const Routes v6 = routes("-6");
    // Blocking is expected as unreachable halves of the IPv6 space on lo. These are less specific
    // than 3fff:1::/64, which is why the local network stays reachable.
    EXPECT_TRUE(v6.count("unreachable ::/1 dev lo") && v6.count("unreachable 8000::/1 dev lo")) << json(v6).dump();

    // A following request that carries IPv6 lifts the blocking.
    ASSERT_EQ(apply(*applier, fullSettings()), std::nullopt);
    // With IPv6 settings present, the unreachable halves are expected to be gone.
    EXPECT_FALSE(routes("-6").count("unreachable ::/1 dev lo"));
    ASSERT_EQ(apply(*applier, ipv4OnlyEverything()), std::nullopt);
    EXPECT_TRUE(unreachable(connectFrom("3fff:99::1")));

    ASSERT_EQ(tearDown(*applier), std::nullopt);
    EXPECT_EQ(connectFrom("3fff:99::1"), 0);
    EXPECT_FALSE(routes("-6").count("unreachable ::/1 dev lo"));
    // The record of changes is deleted once teardown has undone them.
    EXPECT_FALSE(fs::exists(stateFile()));
}

TEST_F(TunnelSettingsApplierTest, TheDeviceGetsNoIPv6AddressOfItsOwn) {
    // With its descriptor open, as a session holds it, the device has a
    // carrier: coming up is when the kernel would give it a link-local
    // address and start soliciting routers through the tunnel.
    UniqueFd owner;
    {
        NetworkNamespace::Inside inside(*ns_);
        ASSERT_TRUE(inside.entered());
        // Attaching to the existing tun7 through TUNSETIFF gives it a carrier for as long as owner
        // stays open.
        owner = UniqueFd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(owner) << std::strerror(errno);
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        // Copying at most IFNAMSIZ-1 bytes keeps the zeroed last byte as the terminator.
        std::strncpy(request.ifr_name, kTun, IFNAMSIZ - 1);
        ASSERT_EQ(::ioctl(owner.get(), TUNSETIFF, &request), 0) << std::strerror(errno);
    }
    // Every IPv6 address of the device, link-local ones included.
    const auto ipv6Addresses = [&] {
        std::set<std::string> out;
        const json list = ipJson(*ns_, std::string("-6 addr show dev ") + kTun);
        if (!list.is_array()) return std::set<std::string>{"<ip failed>"};
        for (const json& link : list) {
            for (const json& a : link.value("addr_info", json::array())) {
                out.insert(a.value("local", "?") + "/" + std::to_string(a.value("prefixlen", -1)));
            }
        }
        return out;
    };

    auto applier = makeApplier();
    ASSERT_EQ(apply(*applier, ipv4OnlyEverything()), std::nullopt);
    EXPECT_TRUE(linkUp());
    // Up with a carrier, yet with no IPv6 address, link-local ones included.
    EXPECT_EQ(ipv6Addresses(), std::set<std::string>{});
    // A tunnel that carries IPv6 has its own address and no other.
    ASSERT_EQ(apply(*applier, fullSettings()), std::nullopt);
    // The only IPv6 address is the configured one; no link-local address appears.
    EXPECT_EQ(ipv6Addresses(), std::set<std::string>{"3fff:8::2/64"});
    ASSERT_EQ(tearDown(*applier), std::nullopt);
}

TEST_F(TunnelSettingsApplierTest, ACrashedRunsChangesAreUndoneByTheNextOne) {
    addIPv6Uplink();
    // These baselines include the IPv6 uplink default, so the recovery checks cover IPv6 as well.
    const Routes v4Before = routes("-4");
    const Routes v6Before = routes("-6");
    {
        auto applier = makeApplier();
        ASSERT_EQ(apply(*applier, ipv4OnlyEverything()), std::nullopt);
        // The record exists while the changes are in place; recovery depends on it.
        ASSERT_TRUE(fs::exists(stateFile()));
        // Dropped without a teardown, as a killed process would leave it;
        // its device goes with it.
    }
    // Removing the device takes its own routes with it, leaving the uplink routes and the resolver
    // file for recovery.
    ASSERT_TRUE(ns_->ip(std::string("link del ") + kTun));
    ASSERT_NE(resolvConf(), kOriginalResolvConf);
    ASSERT_NE(routes("-4"), v4Before);
    // Not ours, and exactly like one of ours but for its protocol: it stays.
    ASSERT_TRUE(ns_->ip("route add 198.51.100.77 dev hv-a"));

    auto next = makeApplier();
    {
        NetworkNamespace::Inside inside(*ns_);
        ASSERT_TRUE(inside.entered());
        EXPECT_EQ(next->recoverLeftovers(), std::nullopt);
    }
    Routes v4 = v4Before;
    v4.insert("198.51.100.77 dev hv-a");
    EXPECT_EQ(routes("-4"), v4);
    EXPECT_EQ(routes("-6"), v6Before);
    EXPECT_EQ(resolvConf(), kOriginalResolvConf);
    EXPECT_FALSE(fs::exists(stateFile()));
    EXPECT_FALSE(fs::exists(folder_ / "state" / "resolv.conf.original"));

    // A record that cannot be read is kept for a person and reported.
    std::ofstream(stateFile()) << "{\"version\": 1, \"routes\": [";
    {
        NetworkNamespace::Inside inside(*ns_);
        auto fresh = makeApplier();
        // The unreadable record is moved aside, and the error names where it was kept. Nothing
        // else changes, as the route check below shows.
        auto error = fresh->recoverLeftovers();
        ASSERT_TRUE(error);
        EXPECT_NE(error->description.find("kept as"), std::string::npos) << error->description;
    }
    EXPECT_FALSE(fs::exists(stateFile()));
    EXPECT_EQ(routes("-4"), v4);
}

TEST_F(TunnelSettingsApplierTest, ARecordThatNamesAnAdministratorsRoutesLeavesThemInPlace) {
    // An administrator's static route, and a record (damaged, or from a
    // build that used their protocol) that lists exactly that route.
    ASSERT_TRUE(ns_->ip("route add 198.51.100.77 dev hv-a proto static"));
    ASSERT_TRUE(ns_->ip("route add 198.51.100.78 via 198.51.100.1 proto static"));
    // The index is read inside ns_, where hv-a exists.
    const int uplink = [&] {
        NetworkNamespace::Inside inside(*ns_);
        return static_cast<int>(::if_nametoindex("hv-a"));
    }();
    ASSERT_GT(uplink, 0);
    TunnelLeftovers record;
    // Each entry pairs a route with its device name; the second route has a gateway, matching the
    // static route added above.
    record.routes.push_back({NetlinkRoute{*IpPrefix::parse("198.51.100.77", 32), uplink, std::nullopt}, "hv-a"});
    record.routes.push_back({NetlinkRoute{*IpPrefix::parse("198.51.100.78", 32), uplink, IpPrefix::parse("198.51.100.1", 32)}, "hv-a"});
    // A resolver file elsewhere than the resolver's own.
    record.resolverFile = "/var/lib/not-the-resolver";
    // Saved in the state directory that options() names, so the applier finds it as a leftover.
    ASSERT_EQ(TunnelStateFile((folder_ / "state").string()).save(record), std::nullopt);
    const Routes before = routes("-4");

    auto next = makeApplier();
    {
        NetworkNamespace::Inside inside(*ns_);
        ASSERT_TRUE(inside.entered());
        auto error = next->recoverLeftovers();
        ASSERT_TRUE(error);
        // The foreign resolver path is reported and left untouched, and the routes with the static
        // protocol stay in place.
        EXPECT_NE(error->description.find("/var/lib/not-the-resolver"), std::string::npos) << error->description;
    }
    EXPECT_EQ(routes("-4"), before);
    EXPECT_TRUE(routes("-4").count("198.51.100.77 dev hv-a"));
    EXPECT_TRUE(routes("-4").count("198.51.100.78 dev hv-a via 198.51.100.1"));
    EXPECT_EQ(resolvConf(), kOriginalResolvConf);
}

TEST_F(TunnelSettingsApplierTest, UsesResolvconfWhereItManagesTheFile) {
    withResolvconf_ = true;
    // The first line marks the file as managed by resolvconf.
    const std::string managed = "# Generated by resolvconf\nnameserver 198.51.100.1\n";
    std::ofstream(folder_ / "resolv.conf") << managed;
    // The script logs its arguments and then its standard input.
    std::ofstream(folder_ / "resolvconf") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << (folder_ / "log").string()
                                          << "\ncat >> " << (folder_ / "log").string() << "\n";
    fs::permissions(folder_ / "resolvconf", fs::perms::owner_all);
    const std::string ours = ResolvConfFile::contents(TunnelDnsPlan{{"10.8.0.1", "192.0.2.7"}, {"corp.example"}, {}}, kTun);
    {
        auto applier = makeApplier();
        ASSERT_EQ(apply(*applier, fullSettings()), std::nullopt);
        // resolvconf is called with -a and the device name plus a suffix, and receives the
        // resolver contents on stdin.
        EXPECT_EQ(readAll(folder_ / "log"), std::string("-a tun7.halvovpn\n") + ours);
        EXPECT_EQ(resolvConf(), managed);  // resolvconf's to write, not ours
        ASSERT_EQ(tearDown(*applier), std::nullopt);
        // Teardown removes the same record with -d and -f.
        EXPECT_EQ(readAll(folder_ / "log"), std::string("-a tun7.halvovpn\n") + ours + "-d tun7.halvovpn -f\n");
    }
    // A crashed run's record is withdrawn by the next one.
    fs::remove(folder_ / "log");
    {
        auto applier = makeApplier();
        // The applier is dropped without a teardown, leaving the resolvconf record and the state
        // file behind.
        ASSERT_EQ(apply(*applier, fullSettings()), std::nullopt);
    }
    auto next = makeApplier();
    {
        NetworkNamespace::Inside inside(*ns_);
        EXPECT_EQ(next->recoverLeftovers(), std::nullopt);
    }
    // Recovery withdraws the leftover record with the same -d call that a teardown makes.
    EXPECT_EQ(readAll(folder_ / "log"), std::string("-a tun7.halvovpn\n") + ours + "-d tun7.halvovpn -f\n");
    EXPECT_FALSE(fs::exists(stateFile()));
}

// In a mount namespace of its own (a child process), /etc and /run are
// fresh folders, so /etc/resolv.conf can be made a link as on a machine
// with NetworkManager. Answers "ok" or what went wrong.
std::string linkedResolverFileCase(const std::string& networkNamespace) {
    // Collects failure messages; an empty report becomes "ok".
    auto check = [](bool ok, const std::string& what) { return ok ? std::string() : what + "; "; };
    // Opened before the fresh /run hides it.
    UniqueFd netns(::open(networkNamespace.c_str(), O_RDONLY | O_CLOEXEC));
    // The namespace file is opened before the tmpfs on /run hides /run/netns. setns moves this
    // thread, and after fork the child has only this one thread.
    if (!netns || ::setns(netns.get(), CLONE_NEWNET) != 0) return "setns failed";
    // A private mount namespace keeps the tmpfs mounts below out of the parent's view.
    if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
    // Making / recursively private stops the new mounts from reaching other namespaces through
    // shared propagation.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount private failed";
    // /mnt gives the "outside /run and /etc" case a writable place outside both.
    for (const char* folder : {"/etc", "/run", "/mnt"}) {
        if (::mount("tmpfs", folder, "tmpfs", 0, "mode=0755") != 0) return std::string("tmpfs on ") + folder + " failed";
    }
    const std::string original = "# NetworkManager\nnameserver 198.51.100.1\n";
    ::mkdir("/run/NetworkManager", 0755);
    std::ofstream("/run/NetworkManager/resolv.conf") << original;
    // The relative target resolves from /etc to /run/NetworkManager/resolv.conf.
    if (::symlink("../run/NetworkManager/resolv.conf", "/etc/resolv.conf") != 0) return "symlink failed";

    // No resolver file path is set, yet the checks below expect /etc/resolv.conf's target to be
    // written, so the default path is expected to be that file.
    TunnelSettingsApplier::Options options;
    options.resolvConf.stateDirectory = "/run/halvo-state";
    // Neither resolvconf nor resolved can be found, so only the file writer is left.
    options.resolvConf.resolvconfProgram = "/nonexistent";
    options.resolved.varlinkSocketPath = "/nonexistent";
    // The index is read after setns, in ns_, where tun7 exists.
    const TunnelDevice device{kTun, static_cast<int>(::if_nametoindex(kTun))};
    std::string report;
    {
        TunnelSettingsApplier applier([device] { return device; }, options);
        auto error = applier.apply(fullSettings());
        report += check(!error, "apply: " + (error ? error->description : ""));
        struct stat info {};
        // lstat looks at /etc/resolv.conf itself, so this confirms it is still a link and was not
        // replaced by a file.
        report += check(::lstat("/etc/resolv.conf", &info) == 0 && S_ISLNK(info.st_mode), "the link was replaced");
        report += check(readAll("/run/NetworkManager/resolv.conf") ==
                            ResolvConfFile::contents(TunnelDnsPlan{{"10.8.0.1", "192.0.2.7"}, {"corp.example"}, {}}, kTun),
                        "the link's target does not hold ours");
        error = applier.tearDown();
        report += check(!error, "teardown: " + (error ? error->description : ""));
        report += check(readAll("/run/NetworkManager/resolv.conf") == original, "the original did not come back");
        report += check(::lstat("/etc/resolv.conf", &info) == 0 && S_ISLNK(info.st_mode), "the link is gone");
    }
    // Links that someone else could have planted or bent, or that lead
    // outside /run and /etc: refused, and nothing is written anywhere.
    struct Refused {
        const char* name;
        std::function<bool()> prepare;
        const char* written;
    };
    const std::vector<Refused> refused = {
        {"through a folder others can write",
         [] {
             ::mkdir("/run/open", 0777);
             ::chmod("/run/open", 0777);
             std::ofstream("/run/open/resolv.conf") << "nameserver 198.51.100.1\n";
             ::unlink("/etc/resolv.conf");
             // mkdir's mode is reduced by the umask, so chmod is what makes the folder writable by
             // everyone.
             return ::symlink("/run/open/resolv.conf", "/etc/resolv.conf") == 0;
         },
         "/run/open/resolv.conf"},
        {"outside /run and /etc",
         [] {
             std::ofstream("/mnt/resolv.conf") << "nameserver 198.51.100.1\n";
             ::unlink("/etc/resolv.conf");
             return ::symlink("/mnt/resolv.conf", "/etc/resolv.conf") == 0;
         },
         "/mnt/resolv.conf"},
        {"a link owned by another user",
         [] {
             ::unlink("/etc/resolv.conf");
             // lchown changes the link's own owner to a non-root id, while the link's target is
             // the same one the first part used.
             return ::symlink("/run/NetworkManager/resolv.conf", "/etc/resolv.conf") == 0 &&
                    ::lchown("/etc/resolv.conf", 65534, 65534) == 0;
         },
         "/run/NetworkManager/resolv.conf"},
    };
    for (const Refused& r : refused) {
        if (!r.prepare()) {
            report += std::string(r.name) + ": set-up failed; ";
            continue;
        }
        // A snapshot taken before apply(), so the comparison below can show that nothing was
        // written.
        const std::string before = readAll(r.written);
        TunnelSettingsApplier applier([device] { return device; }, options);
        auto error = applier.apply(fullSettings());
        // Each refused link has to end in the DNS failure code.
        report += check(error && error->code == kTunnelSettingsDnsFailed, std::string(r.name) + ": not refused");
        report += check(readAll(r.written) == before, std::string(r.name) + ": written");
        (void)applier.tearDown();
    }
    ::unlink("/etc/resolv.conf");
    // The first part's link is restored so the crash case starts from the normal layout.
    if (::symlink("../run/NetworkManager/resolv.conf", "/etc/resolv.conf") != 0) return report + "symlink failed";
    {
        // Last: a run that crashed with the linked file ours: the next one puts
        // the original back where the link pointed.
        {
            TunnelSettingsApplier crashed([device] { return device; }, options);
            auto error = crashed.apply(fullSettings());
            report += check(!error, "apply before the crash: " + (error ? error->description : ""));
        }
        // The device goes with the crashed process.
        report += check(std::system((std::string("ip link del ") + kTun).c_str()) == 0, "the device could not be removed");
        TunnelSettingsApplier next([device] { return device; }, options);
        auto error = next.recoverLeftovers();
        report += check(!error, "recovery: " + (error ? error->description : ""));
        report += check(readAll("/run/NetworkManager/resolv.conf") == original, "recovery did not put the original back");
        // The record is expected to be deleted once recovery has succeeded.
        report += check(!fs::exists(std::string("/run/halvo-state/") + TunnelStateFile::kFileName), "the record stayed");
    }
    return report.empty() ? "ok" : report;
}

TEST_F(TunnelSettingsApplierTest, ALinkedResolverFileIsWrittenWhereItPointsOnlyWhenSafe) {
    int pipeFds[2];
    // The child writes its report into the pipe.
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    const std::string netns = "/run/netns/" + ns_->name();
    // The mount and namespace changes stay in the child process, away from the gtest process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child ends with _exit and never returns into gtest, so no test result is recorded
        // twice.
        const std::string report = linkedResolverFileCase(netns);
        (void)!::write(writeEnd.get(), report.data(), report.size());
        ::_exit(0);
    }
    // The parent's write end is closed so that read() sees end of file once the child's copy
    // closes at exit.
    writeEnd.reset();
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(report, "ok");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's applier steps, done inside ns_, are expected to leave the system routes exactly
    // as they were.
    EXPECT_EQ(routes("-4"), systemV4_);
}

}  // namespace
}  // namespace halvo
