#pragma once

// A SocketApi for the probes' tests: the probe's ICMP socket is one end of a
// datagram socket pair, and the test writes crafted datagrams into the other
// end, each with the sender it should appear to come from. Time is virtual:
// it moves only when a wait finds nothing (by the whole wait) or when the
// test moves it. Every other call is scripted and recorded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Platform/Sockets/SocketApi.h"

namespace halvo::testing {

inline std::uint32_t ipv4(const char* text) {
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

class FakeSocketApi : public SocketApi {
public:
    using Bytes = std::vector<std::uint8_t>;

    FakeSocketApi() {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
        probeEnd_.reset(pair[0]);
        testEnd_.reset(pair[1]);
    }

    // --- what the test scripts ---
    std::uint64_t now = 1'000'000'000'000;  // virtual uptime, ns
    std::uint64_t receiveCost = 0;          // ns that pass with every datagram taken
    std::vector<InterfaceAddress> interfaces;
    std::map<std::string, std::uint32_t> indexes;
    std::optional<LocalAddress> local = LocalAddress{ipv4("192.0.2.10"), 40000};
    bool failOpen = false, failConnect = false, failBindToInterface = false, failTtl = false, failSend = false;
    int shortSendBy = 0;
    // A stock kernel refuses the datagram ICMP socket; root gets a raw one.
    bool refuseIcmpDatagram = false, refuseIcmpRaw = false;
    std::uint16_t portInUse = 0;  // a bind to this port fails
    // Called after every successful send with the packet; may deliver answers.
    std::function<void(const Bytes&)> onSend;
    // Runs before each look at the interface list (to change it mid-trace).
    std::function<void()> beforeInterfaceList;

    void deliver(const Bytes& datagram, std::uint32_t from = 0) {
        ASSERT_EQ(::send(testEnd_.get(), datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
        senders_.push_back(from);
    }
    // An ICMP error about `ourPacket`, as the error queue would hand it over.
    void deliverError(std::uint8_t type, std::uint8_t code, const Bytes& ourPacket, std::uint32_t destination,
                      std::optional<std::uint32_t> offender, std::uint8_t origin = SO_EE_ORIGIN_ICMP) {
        errors_.push_back({ourPacket, QueuedError{ourPacket.size(), destination, origin, type, code, offender}});
    }

    // --- what the test reads back ---
    int opens = 0;
    int rawOpens = 0;
    int errorQueueEnables = 0;
    std::vector<Bytes> sent;
    std::vector<std::uint32_t> sentTo;
    std::vector<int> ttls;
    std::vector<std::uint32_t> boundInterfaces;
    std::vector<std::uint16_t> boundPorts;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> connects;
    std::vector<int> waits;  // the timeouts asked for, ms

    // --- SocketApi ---
    OpenedSocket openIcmpDatagram() override {
        ++opens;
        if (failOpen) return {};
        if (refuseIcmpDatagram) return {UniqueFd(), true};
        return {UniqueFd(::fcntl(probeEnd_.get(), F_DUPFD_CLOEXEC, 0)), false};
    }
    OpenedSocket openIcmpRaw() override {
        ++opens;
        if (failOpen) return {};
        if (refuseIcmpRaw) return {UniqueFd(), true};
        ++rawOpens;
        return {UniqueFd(::fcntl(probeEnd_.get(), F_DUPFD_CLOEXEC, 0)), false};
    }
    UniqueFd openUdpDatagram() override {
        ++opens;
        if (failOpen) return UniqueFd();
        return UniqueFd(::fcntl(probeEnd_.get(), F_DUPFD_CLOEXEC, 0));
    }
    bool connect(int, std::uint32_t address, std::uint16_t port) override {
        connects.emplace_back(address, port);
        return !failConnect;
    }
    bool bind(int, std::uint16_t port) override {
        boundPorts.push_back(port);
        if (port != 0 && port == portInUse) return false;
        if (local) boundPort_ = port != 0 ? port : local->port;
        return true;
    }
    std::optional<LocalAddress> localAddress(int) override {
        if (!local) return std::nullopt;
        auto out = *local;
        if (boundPort_) out.port = boundPort_;
        return out;
    }
    bool bindToInterface(int, std::uint32_t index) override {
        boundInterfaces.push_back(index);
        return !failBindToInterface;
    }
    bool setTimeToLive(int, int ttl) override {
        ttls.push_back(ttl);
        return !failTtl;
    }
    bool enableErrorQueue(int) override {
        ++errorQueueEnables;
        return true;
    }
    long send(int fd, std::span<const std::uint8_t> bytes) override { return record(bytes, 0); }
    long sendTo(int, std::span<const std::uint8_t> bytes, std::uint32_t address) override {
        return record(bytes, address);
    }
    WaitResult waitReadable(int, int timeoutMs) override {
        waits.push_back(timeoutMs);
        if (!errors_.empty()) return WaitResult::errorQueued;
        pollfd p{probeEnd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) return WaitResult::readable;
        now += static_cast<std::uint64_t>(std::max(timeoutMs, 0)) * 1'000'000;
        return WaitResult::timedOut;
    }
    ReceiveResult receive(int fd, std::span<std::uint8_t> buffer) override { return receiveFrom(fd, buffer); }
    ReceiveResult receiveFrom(int, std::span<std::uint8_t> buffer) override {
        ReceiveResult result;
        ssize_t n = ::recv(probeEnd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            result.status = errno == EAGAIN ? ReceiveResult::Status::wouldBlock : ReceiveResult::Status::failed;
            return result;
        }
        now += receiveCost;
        result.status = ReceiveResult::Status::datagram;
        result.length = std::min(static_cast<std::size_t>(n), buffer.size());
        if (!senders_.empty()) {
            result.from = senders_.front();
            senders_.pop_front();
        }
        return result;
    }
    std::optional<QueuedError> receiveQueuedError(int, std::span<std::uint8_t> buffer) override {
        if (errors_.empty()) return std::nullopt;
        auto [bytes, error] = errors_.front();
        errors_.pop_front();
        now += receiveCost;
        error.length = std::min(bytes.size(), buffer.size());
        std::memcpy(buffer.data(), bytes.data(), error.length);
        return error;
    }
    std::optional<std::vector<InterfaceAddress>> interfaceAddresses() override {
        if (beforeInterfaceList) beforeInterfaceList();
        return interfaces;
    }
    std::uint32_t interfaceIndex(const std::string& name) override {
        auto it = indexes.find(name);
        return it == indexes.end() ? 0 : it->second;
    }
    std::uint64_t uptimeNanoseconds() override { return now; }
    bool fillRandom(std::span<std::uint8_t> bytes) override {
        for (auto& b : bytes) b = static_cast<std::uint8_t>(++randomCounter_);
        return true;
    }

private:
    long record(std::span<const std::uint8_t> bytes, std::uint32_t address) {
        if (failSend) return -1;
        sent.emplace_back(bytes.begin(), bytes.end());
        sentTo.push_back(address);
        if (onSend) onSend(sent.back());
        return static_cast<long>(bytes.size()) - shortSendBy;
    }

    UniqueFd probeEnd_, testEnd_;
    std::deque<std::uint32_t> senders_;
    std::deque<std::pair<Bytes, QueuedError>> errors_;
    std::uint16_t boundPort_ = 0;
    unsigned randomCounter_ = 0;
};

}  // namespace halvo::testing
