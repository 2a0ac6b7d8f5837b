/*
 * Runs an ICMP traceroute through a SocketApi. uplink connects a UDP socket only to learn which
 * local address the system would route from, then maps that address to an interface. measure binds
 * an ICMP socket to that interface and sends one echo request per TTL, each with the chosen
 * identifier, the TTL as sequence and fresh random payload. receive then waits for a datagram that
 * classify accepts as a time exceeded quoting that request, or as the target's echo reply carrying
 * that payload. Answering addresses become dotted text, placed with the country index when it
 * loaded.
 */
#include "App/AtlasExplorer/AtlasTrace.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "App/AtlasExplorer/IcmpEcho.h"
#include "App/AtlasExplorer/IcmpReceiver.h"
#include "App/AtlasExplorer/IcmpSocket.h"

namespace halvo {

namespace {

using icmp::parseDottedIpv4;

std::string dotted(std::uint32_t networkOrder) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&networkOrder);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

bool bytesEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    return std::memcmp(a, b, count) == 0;
}

// The first interface holding `address` with a name that has a nonzero index
// (and begins with "utun" when asked); entries whose name has no index are
// passed over.
std::optional<AtlasTrace::Interface> holderOf(SocketApi& api, std::uint32_t address, bool tunnelOnly) {
    auto list = api.interfaceAddresses();
    // A failed or empty address list gives no holder, the same as no match.
    if (!list || list->empty()) return std::nullopt;
    for (const auto& entry : *list) {
        if (entry.family != AF_INET || entry.ipv4 != address || !entry.name) continue;
        if (tunnelOnly && !entry.name->starts_with("utun")) continue;
        const std::uint32_t index = api.interfaceIndex(*entry.name);
        // An index of 0 is not usable, so the search goes on to the next entry rather than
        // failing.
        if (index == 0) continue;
        return AtlasTrace::Interface{index, address};
    }
    return std::nullopt;
}

// The echo identifier: random in 1 to 65535.
std::optional<std::uint16_t> drawIdentifier(SocketApi& api) {
    std::uint16_t wanted = 0;
    // A drawn zero is drawn again, so the identifier is never 0; a failed random fill gives none
    // instead of a fixed value.
    while (wanted == 0) {
        std::array<std::uint8_t, 2> raw{};
        if (!api.fillRandom(raw)) return std::nullopt;
        // The two random bytes are joined big-endian: 0x12 and 0x34 give 0x1234.
        wanted = static_cast<std::uint16_t>(raw[0] << 8 | raw[1]);
    }
    return wanted;
}

// On a datagram socket the kernel writes the socket's own port into every
// echo request it sends, so the socket is bound to the drawn identifier as
// its port; when another socket holds it, the kernel's choice is taken
// instead. A raw socket sends the identifier as written.
std::optional<std::uint16_t> chooseIdentifier(SocketApi& api, const icmp::Socket& socket) {
    const auto wanted = drawIdentifier(api);
    // A raw socket keeps the drawn value as it is; a failed draw ends here for either kind.
    if (!wanted || socket.kind == icmp::Socket::Kind::raw) return wanted;
    const int fd = socket.fd.get();
    // Binding to port 0 lets the kernel pick a free port when the drawn one is taken; only when
    // both binds fail is there no identifier.
    if (!api.bind(fd, *wanted) && !api.bind(fd, 0)) return std::nullopt;
    auto local = api.localAddress(fd);
    // The port read back is what the kernel writes into requests, so it is returned instead of the
    // drawn value; a zero port is refused.
    if (!local || local->port == 0) return std::nullopt;
    return local->port;
}

}  // namespace

std::optional<AtlasTrace::Interface> AtlasTrace::Interface::match(std::uint32_t address, bool tunnelOnly) {
    return match(address, tunnelOnly, systemSocketApi());
}

std::optional<AtlasTrace::Interface> AtlasTrace::Interface::match(std::uint32_t address, bool tunnelOnly,
                                                                  SocketApi& api) {
    return holderOf(api, address, tunnelOnly);
}

std::optional<AtlasTrace::Interface> AtlasTrace::uplink(std::string_view target) {
    return uplink(target, systemSocketApi());
}

std::optional<AtlasTrace::Interface> AtlasTrace::uplink(std::string_view target, SocketApi& api) {
    // Text that is not dotted IPv4 gives none before any socket is opened.
    const auto address = parseDottedIpv4(target);
    if (!address) return std::nullopt;
    UniqueFd fd = api.openUdpDatagram();
    if (!fd) return std::nullopt;
    // Connecting a datagram socket sends nothing: it only makes the system
    // pick the route and the local address for the target.
    if (!api.connect(fd.get(), *address, kProbePort)) return std::nullopt;
    // The connect's chosen local address is the source the system would use; its holder is looked
    // up without the tunnel filter.
    const auto local = api.localAddress(fd.get());
    if (!local) return std::nullopt;
    return holderOf(api, local->address, false);
}

std::array<std::uint8_t, AtlasTrace::kRequestSize> AtlasTrace::echo(std::uint16_t identifier, std::uint16_t sequence,
                                                                    std::span<const std::uint8_t, kPayloadSize> payload) {
    // The code byte stays zero and the checksum bytes are left zero until fillChecksum runs on the
    // finished packet.
    std::array<std::uint8_t, kRequestSize> packet{};
    packet[0] = icmp::kEchoRequest;
    // Identifier and sequence are written big-endian at bytes 4-5 and 6-7, the bytes classify
    // later compares.
    packet[4] = static_cast<std::uint8_t>(identifier >> 8);
    packet[5] = static_cast<std::uint8_t>(identifier & 0xFF);
    packet[6] = static_cast<std::uint8_t>(sequence >> 8);
    packet[7] = static_cast<std::uint8_t>(sequence & 0xFF);
    std::copy(payload.begin(), payload.end(), packet.begin() + 8);
    icmp::fillChecksum(packet);
    return packet;
}

std::optional<AtlasTrace::Answer> AtlasTrace::classify(std::span<const std::uint8_t> d, std::uint32_t from,
                                                       std::uint32_t target,
                                                       std::span<const std::uint8_t, kRequestSize> request) {
    // o is where the ICMP message starts in d as icmp::messageOffset finds it; a datagram shorter
    // than an 8-byte ICMP header past o is passed over.
    const std::size_t o = icmp::messageOffset(d);
    if (d.size() < o + 8) return std::nullopt;
    const auto* targetBytes = reinterpret_cast<const std::uint8_t*>(&target);

    if (d[o] == icmp::kTimeExceeded) {
        // 36 bytes cover the 8-byte ICMP header, a minimal 20-byte quoted IPv4 header and the
        // 8-byte header of the quoted echo request.
        if (d.size() < o + 36) return std::nullopt;
        if ((d[o + 8] >> 4) != 4) return std::nullopt;  // the quoted packet must start with an IPv4 header
        // Bytes 16-19 of the quoted IPv4 header are its destination, which must be our target.
        if (!bytesEqual(&d[o + 24], targetBytes, 4)) return std::nullopt;
        // e is where the quoted ICMP message starts, after IHL 32-bit words: IHL 5 gives o + 28,
        // IHL 6 gives o + 32 and then needs at least o + 40 bytes.
        const std::size_t e = o + 8 + static_cast<std::size_t>(d[o + 8] & 0x0F) * 4;
        // An IHL below 5 is rejected, and the quoted echo header must lie fully inside the
        // datagram.
        if (e < o + 28 || d.size() < e + 8) return std::nullopt;
        if (d[e] != icmp::kEchoRequest) return std::nullopt;
        if (!bytesEqual(&d[e + 4], &request[4], 4)) return std::nullopt;  // identifier and sequence
        return Answer{from, 0, false};
    }
    if (d[o] == icmp::kEchoReply) {
        // Echo replies count only from the target itself and must hold a whole 20-byte message
        // after o.
        if (from != target || d.size() < o + kRequestSize) return std::nullopt;
        // The random payload ties the reply to this TTL's request; identifier and sequence are not
        // compared on this path.
        if (!bytesEqual(&d[o + 8], &request[8], kPayloadSize)) return std::nullopt;
        return Answer{from, 0, true};
    }
    return std::nullopt;
}

std::optional<AtlasTrace::Answer> AtlasTrace::receive(SocketApi& api, int fd, std::uint32_t target,
                                                      std::span<const std::uint8_t, kRequestSize> request) {
    // The 600 ms budget runs from this first reading, so time spent on skipped datagrams is taken
    // from it.
    const std::uint64_t start = api.uptimeNanoseconds();
    constexpr std::uint64_t budget = static_cast<std::uint64_t>(kHopWaitMilliseconds) * 1'000'000;
    std::vector<std::uint8_t> buffer(icmp::kReceiveBufferSize);
    while (true) {
        const std::uint64_t elapsed = api.uptimeNanoseconds() - start;
        if (elapsed >= budget) return std::nullopt;
        // Waits only for what is left: after 250 ms spent on passed-over datagrams the next wait
        // is at most 350 ms.
        const auto woke = api.waitReadable(fd, kHopWaitMilliseconds - static_cast<int>(elapsed / 1'000'000));
        if (woke == WaitResult::timedOut || woke == WaitResult::failed) return std::nullopt;
        const auto got = icmp::take(api, fd, woke, buffer);
        if (got.status == icmp::Received::Status::failed) return std::nullopt;
        if (got.status == icmp::Received::Status::skip) continue;
        if (got.length < 8) return std::nullopt;  // such a datagram ends the wait
        // A datagram that answers something else, such as an earlier TTL's request, is passed over
        // and the wait continues.
        auto answer = classify(std::span(buffer).first(got.length), got.from, target, request);
        if (!answer) continue;
        // Time from the start of the wait, which the caller begins right after sending, truncated
        // to whole milliseconds.
        answer->milliseconds = static_cast<int>((api.uptimeNanoseconds() - start) / 1'000'000);
        return answer;
    }
}

std::optional<AtlasTrace::Result> AtlasTrace::measure(std::string_view target, const Interface& uplink, int limit,
                                                      const CancelTest& cancelled) {
    return measure(target, uplink, limit, cancelled,
                   Environment{systemSocketApi(), [] { return AtlasCountryIndex::load(); }});
}

std::optional<AtlasTrace::Result> AtlasTrace::measure(std::string_view targetText, const Interface& uplink, int limit,
                                                      const CancelTest& cancelled, const Environment& environment) {
    SocketApi& api = environment.api;
    // The TTL is an 8-bit IPv4 field, so limits outside 1 to 255 give none before any socket work.
    if (limit < 1 || limit > 255) return std::nullopt;
    const auto target = parseDottedIpv4(targetText);
    // isPublic takes host order, hence ntohl; a target it does not call public gives none.
    if (!target || !AtlasCountryIndex::isPublic(ntohl(*target))) return std::nullopt;

    auto socket = environment.refusalNotice ? icmp::openSocket(api, *environment.refusalNotice)
                                            : icmp::openSocket(api);
    if (!socket) return std::nullopt;
    const UniqueFd& fd = socket->fd;
    // Time-exceeded answers from routers arrive in a datagram socket's error
    // queue; a raw socket receives them as they were sent, IP header first.
    if (socket->kind == icmp::Socket::Kind::datagram && !api.enableErrorQueue(fd.get())) return std::nullopt;
    if (!api.bindToInterface(fd.get(), uplink.index)) return std::nullopt;
    const auto identifier = chooseIdentifier(api, *socket);
    if (!identifier) return std::nullopt;

    // Loaded once per trace; without an index the hops carry no location but the trace still runs.
    const std::optional<AtlasCountryIndex> index =
        environment.loadIndex ? environment.loadIndex() : std::optional<AtlasCountryIndex>{};

    Result result;
    for (int ttl = 1; ttl <= limit; ++ttl) {
        // Cancellation is checked only between TTLs, so a stop can wait for the current receive of
        // up to 600 ms.
        if (cancelled && cancelled()) return std::nullopt;
        // The trace ends once the uplink loses its address or its interface is replaced.
        const auto holder = holderOf(api, uplink.address, false);
        // The uplink's address is looked up again each TTL; a different index now holding it
        // counts as a replaced interface.
        if (!holder || holder->index != uplink.index) return std::nullopt;
        if (!api.setTimeToLive(fd.get(), ttl)) return std::nullopt;

        // A fresh random payload per TTL lets classify reject a late echo reply meant for an
        // earlier request.
        std::array<std::uint8_t, kPayloadSize> payload{};
        if (!api.fillRandom(payload)) return std::nullopt;
        const auto request = echo(*identifier, static_cast<std::uint16_t>(ttl), payload);
        // A short or failed send ends the whole trace and drops the hops already gathered.
        if (api.sendTo(fd.get(), request, *target) != static_cast<long>(request.size())) return std::nullopt;

        Hop hop;
        hop.hop = ttl;
        if (const auto answer = receive(api, fd.get(), *target, request)) {
            hop.address = dotted(answer->address);
            hop.milliseconds = answer->milliseconds;
            // The index takes host order while the answer holds network order.
            if (index) hop.location = index->lookupIPv4(ntohl(answer->address));
            result.hops.push_back(std::move(hop));
            // Only the target's echo reply ends the loop early; time exceeded answers keep it
            // going.
            if (answer->reached) {
                result.reached = true;
                return result;
            }
        } else {
            // A TTL without an answer still adds a hop with only its number, keeping one entry per
            // TTL sent.
            result.hops.push_back(std::move(hop));
        }
    }
    result.reached = false;
    return result;
}

nlohmann::ordered_json AtlasTrace::Result::toJSON() const {
    // Starts as an empty array so a result with no hops still writes "hops":[].
    nlohmann::ordered_json hopsJSON = nlohmann::ordered_json::array();
    for (const auto& hop : hops) {
        nlohmann::ordered_json item;
        item["hop"] = hop.hop;
        if (hop.address) item["address"] = *hop.address;
        if (hop.milliseconds) item["milliseconds"] = *hop.milliseconds;
        if (hop.location) item["location"] = hop.location->toJSON();
        hopsJSON.push_back(std::move(item));
    }
    nlohmann::ordered_json out;
    // ordered_json keeps insertion order, so "reached" comes before "hops" in the text.
    out["reached"] = reached;
    out["hops"] = std::move(hopsJSON);
    return out;
}

std::string AtlasTrace::Result::toJSONText() const {
    // Compact output with non-ASCII kept as UTF-8; invalid UTF-8 in a string is replaced instead
    // of making dump throw.
    return toJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace halvo
