/*
 * Declares the Linux form of every SocketApi call, each overriding the pure virtual of the same
 * name. No override is final, so a test subclass can replace one step and inherit the real
 * behaviour for all the others.
 */
#pragma once

#include "Platform/Sockets/SocketApi.h"

namespace halvo {

// The Linux system calls behind SocketApi. Tests derive from it to keep the
// real I/O and replace single steps (the clock, the wait).
class LinuxSocketApi : public SocketApi {
public:
    OpenedSocket openIcmpDatagram() override;
    OpenedSocket openIcmpRaw() override;
    UniqueFd openUdpDatagram() override;
    bool connect(int fd, std::uint32_t address, std::uint16_t port) override;
    bool bind(int fd, std::uint16_t port) override;
    std::optional<LocalAddress> localAddress(int fd) override;
    bool bindToInterface(int fd, std::uint32_t index) override;
    bool setTimeToLive(int fd, int ttl) override;
    bool enableErrorQueue(int fd) override;
    long send(int fd, std::span<const std::uint8_t> bytes) override;
    long sendTo(int fd, std::span<const std::uint8_t> bytes, std::uint32_t address) override;
    // waitReadable reads the clock through the virtual uptimeNanoseconds, so overriding that also
    // changes how a wait resumes after a signal.
    WaitResult waitReadable(int fd, int timeoutMs) override;
    ReceiveResult receive(int fd, std::span<std::uint8_t> buffer) override;
    ReceiveResult receiveFrom(int fd, std::span<std::uint8_t> buffer) override;
    std::optional<QueuedError> receiveQueuedError(int fd, std::span<std::uint8_t> buffer) override;
    std::optional<std::vector<InterfaceAddress>> interfaceAddresses() override;
    std::uint32_t interfaceIndex(const std::string& name) override;
    std::uint64_t uptimeNanoseconds() override;
    bool fillRandom(std::span<std::uint8_t> bytes) override;
};

}  // namespace halvo
