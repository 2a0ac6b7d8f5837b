// The real helper, run the way the sampler runs it, against a loopback TCP
// connection of known size.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "App/AtlasExplorer/AtlasDirectTraffic.h"
#include "App/AtlasExplorer/tools/NettopOutput.h"
#include "Platform/Foundation/UniqueFd.h"

namespace halvo {
namespace {

// Reads back the port the kernel assigned to a socket and converts it from network order, so the
// result can go into a key string or back through htons.
std::uint16_t portOf(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
}

// Sends `count` bytes one way so the connection's counters reach a known total before sampling.
// Both loops repeat because a stream socket may move fewer bytes per call. Received bytes
// overwrite the same buffer, since only their number matters.
void transfer(int from, int to, std::size_t count) {
    std::vector<char> bytes(count, 'x');
    std::size_t sent = 0, received = 0;
    while (sent < count) sent += static_cast<std::size_t>(::write(from, bytes.data() + sent, count - sent));
    while (received < count) received += static_cast<std::size_t>(::read(to, bytes.data(), count - received));
}

TEST(NettopHelperTest, ReportsTheByteCountsOfALoopbackConnection) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    sa.sin_port = htons(portOf(listener.get()));
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server);
    // 123456 bytes travel client to server and 4321 back, so the client's entry should report
    // 127777 in total.
    transfer(client.get(), server.get(), 123'456);
    transfer(server.get(), client.get(), 4'321);

    // Runs the built helper exactly as the sampler would, with the sampler's fixed arguments and
    // environment.
    const auto sample = AtlasDirectTraffic::sample(AtlasDirectTraffic::toolRun(HALVO_NETTOP_PATH));
    ASSERT_TRUE(sample);
    // The key is the client's view in formatLine's tcp4 form: local is the client's ephemeral port
    // and remote is the listener's port, which the accepted socket shares.
    const std::string clientKey = "tcp4 127.0.0.1:" + std::to_string(portOf(client.get())) +
                                  "<->127.0.0.1:" + std::to_string(portOf(listener.get()));
    ASSERT_TRUE(sample->count(clientKey)) << clientKey;
    const auto& peer = sample->at(clientKey);
    // The sample's bytes are received plus sent: 123456 + 4321 = 127777.
    EXPECT_EQ(peer.bytes, 123'456 + 4'321);
    EXPECT_EQ(peer.localIPv4, "127.0.0.1");
    EXPECT_FALSE(peer.https);
}

// parseArguments takes only "1" after -L, so the helper refuses "-L 5" with a non-zero exit and
// runTool yields nothing.
TEST(NettopHelperTest, RefusesACommandLineItDoesNotOffer) {
    ToolRun run = AtlasDirectTraffic::toolRun(HALVO_NETTOP_PATH);
    run.arguments = {"-L", "5"};
    EXPECT_FALSE(runTool(run));
}

TEST(NettopOutputTest, LinesReadBackThroughTheSamplersParser) {
    TcpConnection v4;
    v4.family = AF_INET;
    v4.local = {192, 168, 1, 2};
    v4.remote = {203, 0, 113, 7};
    v4.localPort = 52044;
    v4.remotePort = 443;
    v4.bytesReceived = 1200;
    v4.bytesSent = 800;
    EXPECT_EQ(nettop::formatLine(v4), "tcp4 192.168.1.2:52044<->203.0.113.7:443,1200,800");

    TcpConnection v6;
    v6.family = AF_INET6;
    // fe80::1 is link-local (first byte 0xFE, top two bits of the second 0x80), so formatLine
    // appends the interface name.
    v6.local = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    v6.remote = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    v6.localPort = 5353;
    v6.remotePort = 443;
    v6.interfaceIndex = 1;  // lo
    v6.bytesReceived = 10;
    v6.bytesSent = 20;
    const auto line = nettop::formatLine(v6);
    // The expected "%lo" depends on interface index 1 resolving to "lo"; for IPv6 the port follows
    // a dot, not a colon.
    EXPECT_EQ(line, "tcp6 fe80::1%lo.5353<->2001:db8::5.443,10,20");
    const auto sample = AtlasDirectTraffic::parse(line);
    ASSERT_EQ(sample.size(), 1u);
    // 10 received plus 20 sent gives 30.
    EXPECT_EQ(sample.begin()->second.bytes, 30);
    EXPECT_TRUE(sample.begin()->second.https);
    EXPECT_FALSE(sample.begin()->second.localIPv4);

    // Only the sampler's exact command line passes. A different field list, an unknown flag and -L
    // with no value after it each fall through to nullopt.
    EXPECT_TRUE(nettop::parseArguments({"-n", "-L", "1", "-J", "bytes_in,bytes_out"}));
    EXPECT_FALSE(nettop::parseArguments({"-J", "bytes_out"}));
    EXPECT_FALSE(nettop::parseArguments({"-x"}));
    EXPECT_FALSE(nettop::parseArguments({"-L"}));
}

}  // namespace
}  // namespace halvo
