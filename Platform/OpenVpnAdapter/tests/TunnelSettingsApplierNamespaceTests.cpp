// The settings applier against the kernel, in a network namespace (root
// only): a tun device as the tunnel, a veth to a second namespace as the
// uplink with a default gateway. What it did is read back with `ip -j`.

#include <net/if.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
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

constexpr const char* kTun = "tun7";
constexpr const char* kOriginalResolvConf = "nameserver 198.51.100.1\n";

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// `ip -n <ns> -j <arguments>` as JSON (null when it fails).
json ipJson(const NetworkNamespace& ns, const std::string& arguments) {
    FILE* pipe = ::popen(("ip -n " + ns.name() + " -j " + arguments + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return nullptr;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) return nullptr;
    return json::parse(out, nullptr, false);
}

class TunnelSettingsApplierTest : public ::testing::Test {
protected:
    void SetUp() override {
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
        o.resolved.varlinkSocketPath = (folder_ / (withResolved ? "resolve.socket" : "no-resolved")).string();
        o.resolved.resolvectlProgram = (folder_ / "resolvectl").string();
        o.resolved.networkNamespacePath = "/run/netns/" + ns_->name();  // resolved "runs" in the test's namespace
        return o;
    }
    std::unique_ptr<TunnelSettingsApplier> makeApplier(std::optional<TunnelDevice> device = std::nullopt) {
        if (!device) device = TunnelDevice{kTun, index_};
        return std::make_unique<TunnelSettingsApplier>([device] { return device; }, options());
    }
    // Requests run in the caller's namespace.
    std::optional<PlatformError> apply(TunnelSettingsApplier& applier, const PacketTunnelNetworkSettings& s) {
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
        if (!list.is_array()) return {"<ip failed>"};
        for (const json& r : list) {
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
        const json flags = link().value("flags", json::array());
        return std::find(flags.begin(), flags.end(), "UP") != flags.end();
    }
    std::string resolvConf() const { return readAll(folder_ / "resolv.conf"); }

    // The system's own routes, there before and after every test.
    const Routes systemV4_ = {"default dev hv-a via 198.51.100.1", "blackhole 10.99.0.0/16 dev -"};

    fs::path folder_;
    std::unique_ptr<NetworkNamespace> uplink_;
    std::unique_ptr<NetworkNamespace> ns_;
    int index_ = 0;
};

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
    second.dnsSettings = DNSSettings{{"10.8.0.53"}, std::nullopt, std::nullopt};
    ASSERT_EQ(apply(*applier, second), std::nullopt);
    EXPECT_EQ(link().value("mtu", 0), 1400);  // no MTU asked: left as it is
    EXPECT_EQ(addresses(), (std::set<std::string>{"10.8.0.3/16"}));
    v4 = systemV4_;
    v4.insert({"203.0.113.0/24 dev tun7", "10.8.0.53 dev tun7", "192.0.2.7 dev hv-a via 198.51.100.1"});
    EXPECT_EQ(routes("-4"), v4);
    EXPECT_FALSE(routes("-6").count("::/1 dev tun7"));
    EXPECT_EQ(resolvConf(), ResolvConfFile::contents(TunnelDnsPlan{{"10.8.0.53"}, {}, {}}, kTun));

    ASSERT_EQ(tearDown(*applier), std::nullopt);
    EXPECT_FALSE(linkUp());
    EXPECT_EQ(addresses(), std::set<std::string>{});
    EXPECT_EQ(routes("-4"), systemV4_);
    EXPECT_EQ(resolvConf(), kOriginalResolvConf);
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
    current = TunnelDevice{"tun8", 0};
    ASSERT_EQ(apply(applier, fullSettings()), std::nullopt);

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
    auto applier = makeApplier(TunnelDevice{kTun, 0});  // found by name
    ASSERT_EQ(apply(*applier, fullSettings()), std::nullopt);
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
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    {
        // A run without resolved crashed and left the resolver file ours.
        ResolvConfFile crashed(options().resolvConf);
        ASSERT_EQ(crashed.write(TunnelDnsPlan{{"10.8.0.1"}, {}, {}}, kTun), std::nullopt);
    }
    const TunnelDevice device{kTun, index_};
    TunnelSettingsApplier applier([device] { return device; }, options(/*withResolved=*/true));
    ASSERT_EQ(apply(applier, fullSettings()), std::nullopt);
    EXPECT_EQ(resolvConf(), kOriginalResolvConf);
    ASSERT_EQ(tearDown(applier), std::nullopt);
    const std::string i = std::to_string(index_);
    EXPECT_EQ(readAll(folder_ / "log"), "dns " + i + " 10.8.0.1 192.0.2.7\ndomain " + i + " corp.example ~.\ndefault-route " + i +
                                            " true\nrevert " + i + "\n");
    EXPECT_EQ(resolvConf(), kOriginalResolvConf);

    // resolved serving another namespace's links: the index would name one
    // of those, so the resolver file is used instead.
    auto elsewhere = options(/*withResolved=*/true);
    elsewhere.resolved.networkNamespacePath = "/proc/1/ns/net";
    TunnelSettingsApplier outside([device] { return device; }, elsewhere);
    ASSERT_EQ(apply(outside, fullSettings()), std::nullopt);
    EXPECT_EQ(resolvConf(), ResolvConfFile::contents(TunnelDnsPlan{{"10.8.0.1", "192.0.2.7"}, {"corp.example"}, {}}, kTun));
    ASSERT_EQ(tearDown(outside), std::nullopt);
    EXPECT_EQ(resolvConf(), kOriginalResolvConf);
    EXPECT_EQ(readAll(folder_ / "log").find("dns", 1), std::string::npos);  // resolvectl ran for the first applier only
}

}  // namespace
}  // namespace halvo
