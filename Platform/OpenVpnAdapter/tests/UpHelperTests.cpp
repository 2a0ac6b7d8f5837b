/*
 * Tests the up-helper request format and the helper program. The first two tests encode and decode
 * requests directly. They also check which variable names may be forwarded and which malformed or
 * oversized texts are refused. The fixture listens on a Unix socket in a fresh temporary folder
 * and starts the real helper with that socket's path. Each program test then accepts the helper's
 * request and writes an answer, or closes without one, and checks the helper's exit status.
 */
#include "Platform/OpenVpnAdapter/UpHelperProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Platform/OpenVpnAdapter/DaemonProcess.h"

namespace halvo {
namespace {

TEST(UpHelperProtocolTest, RoundTripsAndPassesOnlyTunnelVariables) {
    UpHelperRequest request;
    request.arguments = {"tun0", "1500", "0", "10.214.0.2", "255.255.255.0", "init"};
    request.environment = {{"dev", "tun0"}, {"route_network_1", "203.0.113.0"}, {"foreign_option_1", "dhcp-option DNS 10.0.0.1"}};
    EXPECT_EQ(decodeUpHelperRequest(encodeUpHelperRequest(request)), request);

    // Accepted names include exact tunnel variables such as "dev" and longer names under route,
    // ifconfig and DNS prefixes.
    for (const char* name : {"dev", "tun_mtu", "trusted_ip", "ifconfig_local", "route_vpn_gateway", "dns_server_1_address_1"}) {
        EXPECT_TRUE(isForwardedUpVariable(name)) << name;
    }
    // The bare prefixes "route_" and "ifconfig_" are refused, so a prefix alone does not qualify a
    // name.
    for (const char* name : {"X509_0_CN", "tls_digest_0", "common_name", "password", "username", "config", "PATH",
                             "route_", "ifconfig_", "LD_PRELOAD"}) {
        EXPECT_FALSE(isForwardedUpVariable(name)) << name;
    }
    // A request carrying more is read without the rest.
    const auto decoded = decodeUpHelperRequest(R"({"arguments":[],"environment":{"dev":"tun0","password":"x"}})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->environment, (std::map<std::string, std::string>{{"dev", "tun0"}}));
}

TEST(UpHelperProtocolTest, RefusesMalformedRequests) {
    // The cases are: empty text, a top-level array, an object lacking both fields, a non-string
    // argument, a non-string value and an environment given as an array.
    for (const char* text : {"", "[]", "{}", R"({"arguments":[1],"environment":{}})",
                             R"({"arguments":[],"environment":{"dev":1}})", R"({"arguments":[],"environment":[]})"}) {
        EXPECT_FALSE(decodeUpHelperRequest(text)) << text;
    }
    // The argument alone is kMaximumUpHelperRequest bytes, so with the JSON around it the text is
    // over the limit.
    const std::string huge = R"({"arguments":[")" + std::string(kMaximumUpHelperRequest, 'a') + R"("],"environment":{}})";
    EXPECT_FALSE(decodeUpHelperRequest(huge));
}

// The helper program itself, against a socket the test listens on.
class UpHelperProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/halvo-up-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = (folder_ / "up").string();
        // Zero-initialising the address keeps the copied path NUL-terminated.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // Listening starts before any helper runs, so the helper's connect succeeds even before
        // accept is called.
        ASSERT_EQ(::listen(listener_.get(), 1), 0);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::unique_ptr<DaemonProcess> runHelper() {
        DaemonProcessSpec spec;
        spec.program = HALVO_OPENVPN_UP_HELPER;
        spec.arguments = {path_, "tun0", "1500", "0", "10.214.0.2", "255.255.255.0", "init"};
        // The environment mixes two forwardable variables with two that must never reach the
        // request.
        spec.environment = {"dev=tun0", "ifconfig_local=10.214.0.2", "X509_0_CN=server", "password=secret"};
        auto process = DaemonProcess::spawn(spec);
        EXPECT_TRUE(process.ok());
        return process ? std::move(*process) : nullptr;
    }

    // Accepts the helper and reads its whole request.
    std::pair<UniqueFd, std::string> takeRequest() {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string request;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(connection.get(), buffer, sizeof buffer)) > 0) request.append(buffer, static_cast<std::size_t>(n));
        return {std::move(connection), request};
    }

    static DaemonExit waitFor(DaemonProcess& process) {
        pollfd p{process.exitFd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 10'000), 1);
        // If no exit is reaped, this falls back to {signalled, 0}, which no test expects, so the
        // comparison fails.
        return process.tryReap().value_or(DaemonExit{true, 0});
    }

    std::filesystem::path folder_;
    std::string path_;
    UniqueFd listener_;
};

TEST_F(UpHelperProgramTest, HandsOverTheTunnelAndExitsWithTheAnswer) {
    auto helper = runHelper();
    ASSERT_NE(helper, nullptr);
    auto [connection, text] = takeRequest();
    const auto request = decodeUpHelperRequest(text);
    ASSERT_TRUE(request) << text;
    EXPECT_EQ(request->arguments, (std::vector<std::string>{"tun0", "1500", "0", "10.214.0.2", "255.255.255.0", "init"}));
    EXPECT_EQ(request->environment, (std::map<std::string, std::string>{{"dev", "tun0"}, {"ifconfig_local", "10.214.0.2"}}));
    // The raw text is also searched, not just the decoded map.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    ASSERT_EQ(::write(connection.get(), kUpHelperAccepted.data(), kUpHelperAccepted.size()),
              static_cast<ssize_t>(kUpHelperAccepted.size()));
    // Closing gives the helper EOF, ending its read of the reply.
    connection.reset();
    EXPECT_EQ(waitFor(*helper), (DaemonExit{false, 0}));
}

TEST_F(UpHelperProgramTest, ARefusalOrNoAnswerFailsTheDaemonsUpCommand) {
    auto refused = runHelper();
    ASSERT_NE(refused, nullptr);
    auto first = takeRequest();
    ASSERT_EQ(::write(first.first.get(), kUpHelperRefused.data(), kUpHelperRefused.size()),
              static_cast<ssize_t>(kUpHelperRefused.size()));
    first.first.reset();
    EXPECT_EQ(waitFor(*refused), (DaemonExit{false, 1}));

    auto dropped = runHelper();
    ASSERT_NE(dropped, nullptr);
    // Closing without any answer leaves the helper an empty reply, which it treats as a refusal.
    takeRequest().first.reset();
    EXPECT_EQ(waitFor(*dropped), (DaemonExit{false, 1}));
}

}  // namespace
}  // namespace halvo
