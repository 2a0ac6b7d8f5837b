#include "App/AtlasExplorer/IcmpEcho.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvo {
namespace {

TEST(IcmpEchoTest, ChecksumFollowsRfc1071) {
    // The worked example of RFC 1071: the sum folds to 0xDDF2.
    const std::vector<std::uint8_t> words = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(icmp::checksum(words), 0x220D);

    // A message with its checksum filled in sums to zero.
    std::vector<std::uint8_t> message = {8, 0, 0xAA, 0xBB, 0x48, 0x56, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
    icmp::fillChecksum(message);
    EXPECT_EQ(icmp::checksum(message), 0);
    EXPECT_NE(message[2] | message[3], 0);
}

TEST(IcmpEchoTest, MessageOffsetSkipsAnIpv4HeaderByItsOwnLength) {
    struct Case {
        std::vector<std::uint8_t> datagram;
        std::size_t offset;
    };
    const Case cases[] = {
        {{0x45, 0}, 20},  // plain IPv4 header
        {{0x46, 0}, 24},  // with 4 bytes of options
        {{0x4F, 0}, 60},
        {{0x00, 0}, 0},   // echo reply without header
        {{0x0B, 0}, 0},   // time exceeded without header
        {{0x65, 0}, 0},   // not version 4
        {{}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(icmp::messageOffset(c.datagram), c.offset);
}

}  // namespace
}  // namespace halvo
