#include "Platform/OpenVpnAdapter/ProfilePolicy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace halvo {
namespace {

const std::string kKeyBlocks =
    "<ca>\n-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n</ca>\n"
    "<cert>\n-----BEGIN CERTIFICATE-----\nMIIBtDCCAVqgAwIBAgIU\n-----END CERTIFICATE-----\n</cert>\n"
    "<key>\n-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49\n-----END PRIVATE KEY-----\n</key>\n"
    "<tls-crypt>\n-----BEGIN OpenVPN Static key V1-----\n0123456789abcdef\n-----END OpenVPN Static key V1-----\n</tls-crypt>\n";

std::string clientProfile(const std::string& extra = {}) {
    return "client\ndev tun\nproto udp\nremote vpn.example.com 1194\nnobind\npersist-key\nremote-cert-tls server\n"
           "cipher AES-256-GCM\nverb 3\n" +
           extra + kKeyBlocks;
}

TEST(ProfilePolicyTest, AcceptsAClientProfileAndWritesItCanonically) {
    const auto result = evaluateProfile(
        "# a comment\r\n; another\r\nclient\r\n  dev tun\r\n--proto udp\r\nremote vpn.example.com 1194 udp\r\n"
        "verify-x509-name \"C=NL, O=Example, CN=server one\" subject\r\nkeepalive 10 60\r\n"
        "resolv-retry infinite\r\ncompress stub-v2\r\ndata-ciphers AES-256-GCM:CHACHA20-POLY1305\r\n" +
        kKeyBlocks);
    ASSERT_TRUE(result.ok()) << result.error().reason << " at line " << result.error().line;
    EXPECT_TRUE(result->autologin);
    EXPECT_FALSE(result->redirectGateway.any());
    const std::string& text = result->text;
    EXPECT_NE(text.find("client\n"), std::string::npos);
    EXPECT_NE(text.find("proto \"udp\"\n"), std::string::npos);
    EXPECT_NE(text.find("remote \"vpn.example.com\" \"1194\" \"udp\"\n"), std::string::npos);
    EXPECT_NE(text.find("verify-x509-name \"C=NL, O=Example, CN=server one\" \"subject\"\n"), std::string::npos);
    EXPECT_NE(text.find("<tls-crypt>\n-----BEGIN OpenVPN Static key V1-----\n"), std::string::npos);
    EXPECT_EQ(text.find("comment"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);

    // The canonical text passes again unchanged.
    const auto again = evaluateProfile(text);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->text, text);
}

TEST(ProfilePolicyTest, ReadsWhatTheAdapterNeedsFromTheProfile) {
    const auto result = evaluateProfile(clientProfile(
        "auth-user-pass\nredirect-gateway def1 ipv6\nroute-nopull\npull-filter ignore \"route 10.\"\n"
        "pull-filter accept route\n"));
    ASSERT_TRUE(result.ok()) << result.error().reason;
    EXPECT_FALSE(result->autologin);
    EXPECT_EQ(result->redirectGateway, (RedirectGatewayFlags{true, true, false}));
    EXPECT_TRUE(result->routeNoPull);
    ASSERT_EQ(result->pullFilters.size(), 2u);
    EXPECT_EQ(result->pullFilters[0], (PullFilter{PullFilter::Action::ignore, "route 10."}));
    EXPECT_EQ(result->pullFilters[1], (PullFilter{PullFilter::Action::accept, "route"}));
}

TEST(ProfilePolicyTest, RedirectGatewayFlags) {
    EXPECT_EQ(redirectGatewayFlags({}), (RedirectGatewayFlags{true, false, false}));
    EXPECT_EQ(redirectGatewayFlags({"def1", "bypass-dhcp"}), (RedirectGatewayFlags{true, false, false}));
    EXPECT_EQ(redirectGatewayFlags({"ipv6", "!ipv4"}), (RedirectGatewayFlags{false, true, false}));
    EXPECT_EQ(redirectGatewayFlags({"local", "def1"}), (RedirectGatewayFlags{true, false, true}));
}

struct RefusedCase {
    const char* line;
    const char* directive;
};

// "3_route_up": a readable test name (letters, digits and '_' only).
template <typename Info>
std::string caseName(const Info& info, std::string_view label) {
    std::string name = std::to_string(info.index) + "_";
    for (char c : label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

class ProfilePolicyRefusalTest : public ::testing::TestWithParam<RefusedCase> {};

// Everything that runs a command, loads code, names a file, opens
// management, changes the environment or is not a tun client.
TEST_P(ProfilePolicyRefusalTest, RefusesTheDirective) {
    const RefusedCase& c = GetParam();
    const std::string profile = clientProfile() + c.line + "\n";
    const auto result = evaluateProfile(profile);
    ASSERT_FALSE(result.ok()) << c.line;
    EXPECT_EQ(result.error().directive, c.directive) << c.line;
    EXPECT_EQ(result.error().line, 30u) << c.line;  // after 9 lines and 4 blocks of 5 lines
}

INSTANTIATE_TEST_SUITE_P(
    Dangerous, ProfilePolicyRefusalTest,
    ::testing::Values(
        RefusedCase{"up /bin/sh", "up"}, RefusedCase{"--up /bin/sh", "up"}, RefusedCase{"\"up\" /bin/sh", "up"},
        RefusedCase{"  up '/bin/touch /tmp/x'", "up"}, RefusedCase{"down /bin/sh", "down"},
        RefusedCase{"route-up /bin/sh", "route-up"}, RefusedCase{"route-pre-down /bin/sh", "route-pre-down"},
        RefusedCase{"ipchange /bin/sh", "ipchange"}, RefusedCase{"tls-verify /bin/sh", "tls-verify"},
        RefusedCase{"learn-address /bin/sh", "learn-address"}, RefusedCase{"iproute /bin/sh", "iproute"},
        RefusedCase{"script-security 2", "script-security"}, RefusedCase{"plugin /lib/x.so", "plugin"},
        RefusedCase{"engine dynamic", "engine"}, RefusedCase{"providers legacy default", "providers"},
        RefusedCase{"pkcs11-providers /lib/p.so", "pkcs11-providers"}, RefusedCase{"log /tmp/x", "log"},
        RefusedCase{"log-append /tmp/x", "log-append"}, RefusedCase{"status /tmp/x", "status"},
        RefusedCase{"writepid /tmp/x", "writepid"}, RefusedCase{"cd /etc", "cd"}, RefusedCase{"chroot /", "chroot"},
        RefusedCase{"config /etc/other.conf", "config"}, RefusedCase{"management 127.0.0.1 7505", "management"},
        RefusedCase{"management-client", "management-client"}, RefusedCase{"setenv FOO bar", "setenv"},
        RefusedCase{"setenv-safe FOO bar", "setenv-safe"}, RefusedCase{"daemon", "daemon"},
        RefusedCase{"user nobody", "user"}, RefusedCase{"ca /etc/ssl/ca.pem", "ca"}, RefusedCase{"cert c.crt", "cert"},
        RefusedCase{"key c.key", "key"}, RefusedCase{"tls-auth ta.key 1", "tls-auth"},
        RefusedCase{"tls-crypt tc.key", "tls-crypt"}, RefusedCase{"pkcs12 /x.p12", "pkcs12"},
        RefusedCase{"crl-verify /x.pem", "crl-verify"}, RefusedCase{"capath /etc/ssl", "capath"},
        RefusedCase{"secret static.key", "secret"}, RefusedCase{"auth-user-pass /etc/creds", "auth-user-pass"},
        RefusedCase{"askpass /etc/pass", "askpass"}, RefusedCase{"tls-export-cert /tmp", "tls-export-cert"},
        RefusedCase{"auth-user-pass-verify /bin/sh via-env", "auth-user-pass-verify"},
        RefusedCase{"client-connect /bin/sh", "client-connect"}, RefusedCase{"server 10.8.0.0 255.255.255.0", "server"},
        RefusedCase{"dev tap", "dev"}, RefusedCase{"dev eth0", "dev"}, RefusedCase{"dev-type tap", "dev-type"},
        RefusedCase{"compress lz4", "compress"}, RefusedCase{"comp-lzo yes", "comp-lzo"},
        RefusedCase{"http-proxy proxy 8080 /etc/auth", "http-proxy"}, RefusedCase{"Remote host", "Remote"},
        RefusedCase{"remote host;reboot", "remote"}, RefusedCase{"remote host 99999", "remote"},
        RefusedCase{"remote host 1194 udp extra", "remote"}, RefusedCase{"proto icmp", "proto"},
        RefusedCase{"verify-x509-name \"a\\\"b\"", "verify-x509-name"}, RefusedCase{"cipher \"\"", "cipher"},
        RefusedCase{"<connection>", "connection"}, RefusedCase{"<auth-user-pass>", "auth-user-pass"},
        RefusedCase{"<dh>", "dh"}),
    [](const auto& info) { return caseName(info, info.param.directive); });

struct MalformedCase {
    std::string profile;
    std::size_t line;
};

class ProfilePolicyMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ProfilePolicyMalformedTest, RefusesTheProfile) {
    const auto result = evaluateProfile(GetParam().profile);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().line, GetParam().line) << result.error().reason;
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ProfilePolicyMalformedTest,
    ::testing::Values(
        // A line the daemon would split could start a second directive.
        MalformedCase{"remote host 1194\nverify-x509-name " + std::string(240, 'a') + " up /bin/sh\n", 2},
        MalformedCase{"remote host 1194\n<ca>\n" + std::string(300, 'A') + "\n</ca>\n", 3},
        MalformedCase{"remote host 1194\nverify-x509-name \"unterminated\n", 2},
        MalformedCase{"remote host 1194\n<ca>\nMIIB\n", 2},
        // Text after a block's end would be read by nobody we checked.
        MalformedCase{"remote host 1194\n<ca>\nMIIB\n</ca> up /bin/sh\n", 4},
        MalformedCase{"remote host 1194\ncipher AES\x01\n", 2}, MalformedCase{std::string("remote host\0up x", 16), 0},
        MalformedCase{"client\ndev tun\n", 0}),
    [](const auto& info) { return caseName(info, "line" + std::to_string(info.param.line)); });

TEST(ProfilePolicyTest, DirectivesInsideABlockStayInsideIt) {
    const auto result = evaluateProfile("remote host 1194\n<ca>\nup /bin/sh\n</ca>\n");
    ASSERT_TRUE(result.ok()) << result.error().reason;
    EXPECT_EQ(result->text, "remote \"host\" \"1194\"\n<ca>\nup /bin/sh\n</ca>\n");
}

TEST(ProfilePolicyTest, CommentsEndALineOnlyAtTheStartOfAWord) {
    const auto result = evaluateProfile("remote host 1194 # udp up\ncipher AES#1\n");
    ASSERT_TRUE(result.ok()) << result.error().reason;
    EXPECT_EQ(result->text, "remote \"host\" \"1194\"\ncipher \"AES#1\"\n");
}

}  // namespace
}  // namespace halvo
