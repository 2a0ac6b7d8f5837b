/*
 * Exercises LinuxSocketApi on real local sockets: a readiness wait that survives a signal, a UDP
 * receive into a buffer too small for the datagram, interface listing, and random bytes. Each test
 * opens its own sockets, and the signal test restores the handler it replaced.
 */
#include "Platform/Sockets/LinuxSocketApi.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace halvo {
namespace {

std::uint32_t ipv4(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    // The address in network byte order, as s_addr holds it, which is how the api reports senders
    // and interface addresses.
    return a.s_addr;
}

// Does nothing: installing it keeps SIGUSR1 from ending the process while still interrupting poll.
void ignoreSignal(int) {}

TEST(LinuxSocketApiTest, InterruptedWaitGoesOnWithTheRestOfItsBudget) {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: poll fails with EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd reader(pair[0]), writer(pair[1]);
    // The signal must reach this thread, the one blocked in waitReadable, not just any thread of
    // the process.
    const pthread_t waiter = ::pthread_self();
    // Signal at about 30 ms, data at about 60 ms: waitReadable sees EINTR first and must keep
    // waiting within its 10 s budget to see the write.
    std::thread interrupter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ::pthread_kill(waiter, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        (void)!::write(writer.get(), "x", 1);
    });
    LinuxSocketApi api;
    EXPECT_EQ(api.waitReadable(reader.get(), 10'000), WaitResult::readable);
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(LinuxSocketApiTest, ReceiveCutsLongDatagramsAndNamesTheSender) {
    LinuxSocketApi api;
    UniqueFd receiver = api.openUdpDatagram();
    UniqueFd sender = api.openUdpDatagram();
    ASSERT_TRUE(receiver && sender);
    ASSERT_TRUE(api.bind(receiver.get(), 0));
    auto local = api.localAddress(receiver.get());
    ASSERT_TRUE(local);
    ASSERT_TRUE(api.connect(sender.get(), ipv4("127.0.0.1"), local->port));

    // A 3000-byte datagram into a 2048-byte buffer: length reports the 2048 bytes kept, and the
    // rest of the datagram is gone.
    std::vector<std::uint8_t> big(3000, 0xAB);
    ASSERT_EQ(api.send(sender.get(), big), 3000);
    ASSERT_EQ(api.waitReadable(receiver.get(), 5000), WaitResult::readable);
    std::vector<std::uint8_t> buffer(2048);
    auto got = api.receiveFrom(receiver.get(), buffer);
    EXPECT_EQ(got.status, ReceiveResult::Status::datagram);
    EXPECT_EQ(got.length, 2048u);
    EXPECT_EQ(got.from, ipv4("127.0.0.1"));

    // Nothing left: a receive never blocks.
    EXPECT_EQ(api.receive(receiver.get(), buffer).status, ReceiveResult::Status::wouldBlock);
    // A zero timeout returns at once.
    EXPECT_EQ(api.waitReadable(receiver.get(), 0), WaitResult::timedOut);
}

TEST(LinuxSocketApiTest, ListsInterfacesWithTheirIndexes) {
    LinuxSocketApi api;
    auto list = api.interfaceAddresses();
    ASSERT_TRUE(list);
    auto lo = std::find_if(list->begin(), list->end(), [](const InterfaceAddress& a) {
        return a.family == AF_INET && a.ipv4 == ipv4("127.0.0.1");
    });
    ASSERT_NE(lo, list->end());
    ASSERT_TRUE(lo->name);
    EXPECT_NE(api.interfaceIndex(*lo->name), 0u);
    EXPECT_EQ(api.interfaceIndex("no-such-if0"), 0u);
}

TEST(LinuxSocketApiTest, RandomBytesDiffer) {
    LinuxSocketApi api;
    std::vector<std::uint8_t> a(16), b(16);
    ASSERT_TRUE(api.fillRandom(a));
    ASSERT_TRUE(api.fillRandom(b));
    // Two equal 16-byte draws would happen by chance about once in 2^128.
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace halvo
