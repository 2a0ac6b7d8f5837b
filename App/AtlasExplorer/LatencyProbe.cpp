/*
 * Sends one echo request carrying 16 random bytes and times the reply. measure opens and connects
 * the socket and request builds the packet. awaitReply then polls within the 1500 ms budget and
 * hands each datagram to classify, which decides whether it ends the probe, is passed over or is
 * the reply. The time runs from just before the send until the reply is recognized.
 */
#include "App/AtlasExplorer/LatencyProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <vector>

#include "App/AtlasExplorer/IcmpEcho.h"
#include "App/AtlasExplorer/IcmpReceiver.h"

namespace halvo {

namespace {

using icmp::parseDottedIpv4;

double millisecondsSince(std::uint64_t start, std::uint64_t now) {
    // Converts uptime nanoseconds to milliseconds, so 2,500,000 ns gives 2.5.
    return static_cast<double>(now - start) / 1'000'000.0;
}

}  // namespace

std::array<std::uint8_t, LatencyProbe::kRequestSize> LatencyProbe::request(const Payload& payload) {
    std::array<std::uint8_t, kRequestSize> packet{};
    packet[0] = icmp::kEchoRequest;
    packet[1] = 0;
    // High byte first: 0x4856 goes out as 0x48, 0x56, and sequence 1 as 0x00, 0x01.
    packet[4] = kIdentifier >> 8;
    packet[5] = kIdentifier & 0xFF;
    packet[6] = kSequence >> 8;
    packet[7] = kSequence & 0xFF;
    std::copy(payload.begin(), payload.end(), packet.begin() + 8);
    // Done last because the checksum covers the identifier, sequence and payload written above.
    icmp::fillChecksum(packet);
    return packet;
}

LatencyProbe::Verdict LatencyProbe::classify(std::span<const std::uint8_t> datagram, const Payload& payload,
                                             icmp::Socket::Kind kind) {
    if (datagram.size() < kRequestSize) return Verdict::end;
    const std::size_t o = icmp::messageOffset(datagram);
    // With a 20-byte IPv4 header in front, a reply needs at least 44 bytes.
    if (datagram.size() < o + kRequestSize) return Verdict::skip;
    if (datagram[o] != icmp::kEchoReply || datagram[o + 1] != 0) return Verdict::skip;
    if (kind == icmp::Socket::Kind::raw &&
        (datagram[o + 4] != (kIdentifier >> 8) || datagram[o + 5] != (kIdentifier & 0xFF) ||
         datagram[o + 6] != (kSequence >> 8) || datagram[o + 7] != (kSequence & 0xFF)))
        return Verdict::skip;
    // Compares our 16 random bytes with those after the 8-byte echo header, so a reply to some
    // other request with the same identifier fails here.
    if (!std::equal(payload.begin(), payload.end(), datagram.begin() + static_cast<std::ptrdiff_t>(o + 8)))
        return Verdict::skip;
    return Verdict::reply;
}

std::optional<double> LatencyProbe::awaitReply(SocketApi& api, int fd, const Payload& payload,
                                               std::uint64_t startNanoseconds, icmp::Socket::Kind kind) {
    // Allocated once and reused for every datagram during the wait.
    std::vector<std::uint8_t> buffer(icmp::kReceiveBufferSize);
    while (true) {
        const double elapsed = millisecondsSince(startNanoseconds, api.uptimeNanoseconds());
        if (elapsed >= kBudgetMilliseconds) return std::nullopt;
        // Only the time left is waited, so skipped datagrams never stretch the probe past its
        // budget.
        const auto woke = api.waitReadable(fd, static_cast<int>(kBudgetMilliseconds - elapsed));
        if (woke == WaitResult::timedOut || woke == WaitResult::failed) return std::nullopt;

        const auto got = icmp::take(api, fd, woke, buffer);
        if (got.status == icmp::Received::Status::failed) return std::nullopt;
        // Empty wake-ups, such as locally raised errors taken from the queue, go back to waiting.
        if (got.status == icmp::Received::Status::skip) continue;
        switch (classify(std::span(buffer).first(got.length), payload, kind)) {
            case Verdict::end:
                return std::nullopt;
            case Verdict::skip:
                continue;
            case Verdict::reply:
                return millisecondsSince(startNanoseconds, api.uptimeNanoseconds());
        }
    }
}

std::optional<double> LatencyProbe::measure(std::string_view address) { return measure(address, systemSocketApi()); }

std::optional<double> LatencyProbe::measure(std::string_view address, SocketApi& api) {
    const auto target = parseDottedIpv4(address);
    if (!target) return std::nullopt;
    auto socket = icmp::openSocket(api);
    if (!socket) return std::nullopt;
    const UniqueFd& fd = socket->fd;
    // A connected raw socket also takes only what the target sends.
    if (!api.connect(fd.get(), *target, 0)) return std::nullopt;
    // Errors about the request (unreachable) go to the error queue, where they
    // are read and passed over like any other foreign datagram. A raw socket
    // gets them as ordinary datagrams, which are passed over as well.
    if (socket->kind == icmp::Socket::Kind::datagram && !api.enableErrorQueue(fd.get())) return std::nullopt;

    Payload payload{};
    if (!api.fillRandom(payload)) return std::nullopt;
    const auto packet = request(payload);
    // Taken just before the send, so the echo time includes none of the setup.
    const std::uint64_t start = api.uptimeNanoseconds();
    // A short send counts as a failure.
    if (api.send(fd.get(), packet) != static_cast<long>(packet.size())) return std::nullopt;
    return awaitReply(api, fd.get(), payload, start, socket->kind);
}

}  // namespace halvo
