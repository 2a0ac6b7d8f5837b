/*
 * Tests TunDevicePacketFlow inside a private network namespace. The flow opens a TUN device, and a
 * UDP datagram the kernel routes into it is read back from the flow. A hand-built IPv4 UDP packet
 * written to the flow arrives at a bound socket, and close removes the device. Bad options must
 * give an error and no device. ReadBatch records a read completion under a mutex, and the test
 * thread waits for it with a timeout.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/NetworkExtension/TunDevicePacketFlow.h"
#include "Platform/Sockets/tests/NetworkNamespace.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::NetworkNamespace;

// One batch a read completed with.
struct ReadBatch {
    std::mutex mutex;
    std::condition_variable done;
    bool completed = false;
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<PacketProtocol> protocols;

    PacketFlow::ReadCompletion completion() {
        // The packets are copied out of the spans into owned vectors before the waiting thread is
        // woken.
        return [this](std::span<const PacketBytes> p, std::span<const PacketProtocol> f) {
            std::lock_guard lock(mutex);
            for (const auto& packet : p) packets.emplace_back(packet.begin(), packet.end());
            protocols.assign(f.begin(), f.end());
            completed = true;
            done.notify_all();
        };
    }
    bool wait() {
        std::unique_lock lock(mutex);
        // This gives false if no completion arrives within 5 seconds.
        return done.wait_for(lock, 5s, [&] { return completed; });
    }
};

// Internet checksum: big-endian 16-bit words are summed, the carries folded back in, and the
// result inverted. A trailing odd byte is skipped, which does not matter for the 20-byte header it
// is used on.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An IPv4 UDP packet (no UDP checksum) from `source` to `destination`.
std::vector<std::uint8_t> udpPacket(const char* source, const char* destination, std::uint16_t port,
                                    const std::string& payload) {
    // A 20-byte IPv4 header plus an 8-byte UDP header come before the payload, so "in" makes 30
    // bytes.
    std::vector<std::uint8_t> p(28 + payload.size(), 0);
    // 0x45 means version 4 with a header of five 32-bit words, that is 20 bytes.
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    // A TTL of 64; byte 9 carries the protocol and bytes 12 and 16 the two addresses.
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    inet_pton(AF_INET, source, &p[12]);
    inet_pton(AF_INET, destination, &p[16]);
    // The checksum is taken while its own field is still zero, as the header checksum requires.
    const std::uint16_t sum = checksum(p.data(), 20);
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
    p[20] = 0x30;  // source port 12345
    p[21] = 0x39;
    p[22] = static_cast<std::uint8_t>(port >> 8);
    p[23] = static_cast<std::uint8_t>(port);
    // The UDP length covers its 8-byte header plus the payload, 10 for "in"; the UDP checksum
    // stays zero, which IPv4 takes as none.
    p[24] = static_cast<std::uint8_t>((8 + payload.size()) >> 8);
    p[25] = static_cast<std::uint8_t>(8 + payload.size());
    std::memcpy(&p[28], payload.data(), payload.size());
    return p;
}

class TunDevicePacketFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test skips rather than fails where namespaces cannot be made.
        if (auto why = testing::networkNamespacesUnavailable()) GTEST_SKIP() << *why;
        ns_ = NetworkNamespace::create("tun");
        ASSERT_TRUE(ns_);
    }
    std::unique_ptr<NetworkNamespace> ns_;
};

TEST_F(TunDevicePacketFlowTest, ADeviceOfItsOwnCarriesPacketsBothWaysAndGoesWithClose) {
    // Everything below runs inside the namespace, so the device and routes do not touch the host.
    NetworkNamespace::Inside inside(*ns_);
    ASSERT_TRUE(inside.entered());
    TunDevicePacketFlow flow;
    EXPECT_FALSE(flow.device());
    ASSERT_EQ(flow.open(), std::nullopt);
    const auto device = flow.device();
    ASSERT_TRUE(device);
    // A fresh namespace has no utun device, so the first number is 0.
    EXPECT_EQ(device->name, "utun0") << "the first free utun number";
    EXPECT_EQ(device->index, static_cast<int>(::if_nametoindex("utun0")));
    ASSERT_EQ(flow.open(), std::nullopt);
    EXPECT_EQ(flow.device(), device) << "open keeps the device it has";
    // Without IPv6 on the device the kernel sends nothing of its own
    // (router and multicast-listener solicitations) once it is up: the only
    // packet to read is the one sent below. (A kernel without IPv6 sends
    // none anyway.)
    if (std::filesystem::exists("/proc/sys/net/ipv6")) {
        ASSERT_TRUE(ns_->sysctl("net/ipv6/conf/utun0/disable_ipv6", "1"));
    }
    ASSERT_TRUE(ns_->ip("addr add 10.77.0.1/24 dev utun0"));
    ASSERT_TRUE(ns_->ip("link set utun0 up"));

    // What the system routes into the device is read from the flow.
    ReadBatch read;
    flow.readPackets(read.completion());
    UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(9);
    inet_pton(AF_INET, "10.77.0.2", &far.sin_addr);
    ASSERT_EQ(::sendto(sender.get(), "out", 3, 0, reinterpret_cast<sockaddr*>(&far), sizeof far), 3);
    ASSERT_TRUE(read.wait());
    ASSERT_EQ(read.packets.size(), 1u);
    const auto& out = read.packets.back();
    // 31 bytes are the 20-byte IPv4 header, the 8-byte UDP header and the 3 payload bytes.
    ASSERT_EQ(out.size(), 31u);
    EXPECT_EQ(out[0] >> 4, 4);
    // Bytes 16 to 19 of an IPv4 header hold the destination address.
    EXPECT_EQ(std::memcmp(&out[16], &far.sin_addr, 4), 0);
    EXPECT_EQ(std::string(out.end() - 3, out.end()), "out");
    EXPECT_EQ(read.protocols.back(), AF_INET);

    // What is written to the flow arrives from the tunnel.
    UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(4242);
    inet_pton(AF_INET, "10.77.0.1", &local.sin_addr);
    ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    const auto in = udpPacket("10.77.0.2", "10.77.0.1", 4242, "in");
    const PacketBytes batch[] = {in};
    const PacketProtocol families[] = {AF_INET};
    // The packet is addressed to the device's own address, so the kernel delivers it to the socket
    // bound there.
    ASSERT_TRUE(flow.writePackets(batch, families));
    pollfd p{receiver.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buffer[16];
    EXPECT_EQ(::recv(receiver.get(), buffer, sizeof buffer, 0), 2);
    EXPECT_EQ(std::string(buffer, 2), "in");

    // Close removes the device; the flow refuses writes until the next one.
    ReadBatch pending;
    // A read is left pending, so close runs while a read is outstanding.
    flow.readPackets(pending.completion());
    flow.close();
    EXPECT_FALSE(flow.device());
    EXPECT_EQ(::if_nametoindex("utun0"), 0u) << "the kernel removed the device";
    EXPECT_FALSE(flow.writePackets(batch, families));
    // After close, open makes a new device, which takes the freed utun0 name again.
    ASSERT_EQ(flow.open(), std::nullopt);
    EXPECT_EQ(flow.device()->name, "utun0");
}

TEST(TunDevicePacketFlowOptionsTest, ABadNamePrefixOrControlPathIsAnErrorNotADevice) {
    // An empty prefix, a prefix with a format directive, one longer than an interface name allows,
    // and a missing control path must each make open return an error and leave no device.
    for (const TunDevicePacketFlow::Options& options :
         {TunDevicePacketFlow::Options{"", "/dev/net/tun"}, TunDevicePacketFlow::Options{"u%s", "/dev/net/tun"},
          TunDevicePacketFlow::Options{"a-very-long-prefix", "/dev/net/tun"},
          TunDevicePacketFlow::Options{"utun", "/nonexistent/tun"}}) {
        TunDevicePacketFlow flow(options);
        EXPECT_NE(flow.open(), std::nullopt) << options.namePrefix << " " << options.controlPath;
        EXPECT_FALSE(flow.device());
    }
}

}  // namespace
}  // namespace halvo
