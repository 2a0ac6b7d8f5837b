// The Linux behaviour the probes rely on, checked inside network namespaces
// made for the test: errors from routers arrive in the error queue, replies
// without an IP header.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>

#include <vector>

#include "Platform/Sockets/LinuxSocketApi.h"
#include "Platform/Sockets/tests/NetworkNamespace.h"

namespace halvo {
namespace {

using testing::NetworkNamespace;

std::uint32_t ipv4Address(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

TEST(NamespaceSocketTest, RouterErrorsArriveInTheErrorQueueAndRepliesWithoutHeader) {
    // Skipped, not failed, on machines without root or the ip tool.
    if (auto why = testing::networkNamespacesUnavailable()) GTEST_SKIP() << *why;
    auto client = NetworkNamespace::create("c");
    auto router = NetworkNamespace::create("r");
    auto target = NetworkNamespace::create("t");
    ASSERT_TRUE(client && router && target);
    ASSERT_TRUE(testing::linkNamespaces(*client, "c0", "198.51.100.2/24", *router, "r0", "198.51.100.1/24"));
    ASSERT_TRUE(testing::linkNamespaces(*router, "r1", "203.0.113.1/24", *target, "t0", "203.0.113.2/24"));
    ASSERT_TRUE(router->sysctl("net/ipv4/ip_forward", "1"));
    ASSERT_TRUE(router->sysctl("net/ipv4/icmp_ratelimit", "0"));
    // Default routes both ways, so the echo reply finds its way back to the client.
    ASSERT_TRUE(client->ip("route add default via 198.51.100.1"));
    ASSERT_TRUE(target->ip("route add default via 203.0.113.1"));

    // Sockets opened from here on belong to the client namespace and stay there after the guard
    // ends.
    NetworkNamespace::Inside inside(*client);
    ASSERT_TRUE(inside.entered());
    LinuxSocketApi api;
    UniqueFd fd = api.openIcmpDatagram().fd;
    ASSERT_TRUE(fd);
    ASSERT_TRUE(api.enableErrorQueue(fd.get()));
    const std::uint32_t index = api.interfaceIndex("c0");
    ASSERT_NE(index, 0u);
    ASSERT_TRUE(api.bindToInterface(fd.get(), index));
    ASSERT_TRUE(api.bind(fd.get(), 0));
    auto local = api.localAddress(fd.get());
    ASSERT_TRUE(local);

    // ICMP echo request: type 8, code 0, checksum and identifier left 0, sequence 1, then a 5-byte
    // payload.
    std::vector<std::uint8_t> request = {8, 0, 0, 0, 0, 0, 0, 1, 'h', 'a', 'l', 'v', 'o'};
    // With TTL 1 the router drops the request and answers Time Exceeded (type 11, code 0), which
    // lands in the error queue, not as a readable datagram.
    ASSERT_TRUE(api.setTimeToLive(fd.get(), 1));
    ASSERT_EQ(api.sendTo(fd.get(), request, ipv4Address("203.0.113.2")), static_cast<long>(request.size()));
    ASSERT_EQ(api.waitReadable(fd.get(), 5000), WaitResult::errorQueued);
    std::vector<std::uint8_t> buffer(2048);
    auto error = api.receiveQueuedError(fd.get(), buffer);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->origin, SO_EE_ORIGIN_ICMP);
    EXPECT_EQ(error->type, 11);
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(error->offender, ipv4Address("198.51.100.1"));
    EXPECT_EQ(error->destination, ipv4Address("203.0.113.2"));
    // The queued error carries the request as it left this socket, starting at the ICMP header,
    // with the identifier set to the socket's port.
    ASSERT_EQ(error->length, request.size());
    EXPECT_EQ(buffer[0], 8);
    EXPECT_EQ((buffer[4] << 8) | buffer[5], local->port);  // the kernel's identifier
    EXPECT_EQ(buffer[7], 1);

    // TTL 64 reaches the target; its echo reply (type 0) arrives as an ordinary datagram that also
    // starts at the ICMP header and repeats the payload.
    ASSERT_TRUE(api.setTimeToLive(fd.get(), 64));
    ASSERT_EQ(api.sendTo(fd.get(), request, ipv4Address("203.0.113.2")), static_cast<long>(request.size()));
    ASSERT_EQ(api.waitReadable(fd.get(), 5000), WaitResult::readable);
    auto reply = api.receiveFrom(fd.get(), buffer);
    ASSERT_EQ(reply.status, ReceiveResult::Status::datagram);
    EXPECT_EQ(reply.from, ipv4Address("203.0.113.2"));
    ASSERT_EQ(reply.length, request.size());
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 8, buffer.begin() + 13),
              std::vector<std::uint8_t>(request.begin() + 8, request.end()));
}

}  // namespace
}  // namespace halvo
