/*
 * Builds a loopback TCP connection, moves a known number of bytes each way, and checks that
 * readTcpConnections reports both ends with exactly those payload counts and leaves the listening
 * socket out.
 */
#include "Platform/Sockets/TcpConnectionTable.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "Platform/Foundation/UniqueFd.h"

namespace halvo {
namespace {

// Local port of an IPv4 socket, in host order.
std::uint16_t portOf(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
}

// Loops because write may accept fewer bytes than asked; an error or a zero-byte write gives
// false.
bool writeAll(int fd, const std::vector<char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads and drops `count` bytes, at most 65536 per read; false on error or end of stream before
// all arrived.
bool readExactly(int fd, std::size_t count) {
    std::vector<char> buffer(65536);
    while (count > 0) {
        ssize_t n = ::read(fd, buffer.data(), std::min(count, buffer.size()));
        if (n <= 0) return false;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

TEST(TcpConnectionTableTest, ReportsTheByteCountsOfALoopbackConnection) {
    constexpr std::size_t kRequest = 100'000, kResponse = 777;
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port left 0, so the kernel picks a free one, read back just below.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    sa.sin_port = htons(portOf(listener.get()));

    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server);

    // Each side reads everything the other sent before the table is read, so the client should
    // show 100000 sent and 777 received, and the server the reverse.
    ASSERT_TRUE(writeAll(client.get(), std::vector<char>(kRequest, 'q')));
    ASSERT_TRUE(readExactly(server.get(), kRequest));
    ASSERT_TRUE(writeAll(server.get(), std::vector<char>(kResponse, 'r')));
    ASSERT_TRUE(readExactly(client.get(), kResponse));

    auto table = readTcpConnections();
    ASSERT_TRUE(table);
    // The accepted socket shares the listener's port.
    const std::uint16_t clientPort = portOf(client.get()), serverPort = portOf(listener.get());
    auto clientSide = std::find_if(table->begin(), table->end(), [&](const TcpConnection& c) {
        return c.family == AF_INET && c.localPort == clientPort && c.remotePort == serverPort;
    });
    ASSERT_NE(clientSide, table->end());
    EXPECT_EQ(clientSide->bytesSent, kRequest);
    EXPECT_EQ(clientSide->bytesReceived, kResponse);
    // local holds network order, so byte 0 is the first octet of 127.0.0.1.
    EXPECT_EQ(clientSide->local[0], 127);
    EXPECT_EQ(clientSide->remote[0], 127);

    auto serverSide = std::find_if(table->begin(), table->end(), [&](const TcpConnection& c) {
        return c.family == AF_INET && c.localPort == serverPort && c.remotePort == clientPort;
    });
    ASSERT_NE(serverSide, table->end());
    EXPECT_EQ(serverSide->bytesReceived, kRequest);
    EXPECT_EQ(serverSide->bytesSent, kResponse);

    // The listening socket itself is never listed.
    EXPECT_EQ(std::count_if(table->begin(), table->end(),
                            [&](const TcpConnection& c) { return c.localPort == serverPort && c.remotePort == 0; }),
              0);
}

}  // namespace
}  // namespace halvo
