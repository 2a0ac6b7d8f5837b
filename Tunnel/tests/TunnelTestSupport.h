#pragma once

// Helpers for the tunnel tests: an IP packet builder, a recorder of the
// diagnostics events, and the tiny country index of the atlas fixtures.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AtlasModel/AtlasCountryIndex.h"
#include "AtlasModel/tests/AtlasFixtures.h"
#include "VpnCore/Diagnostics/DiagnosticLog.h"

namespace halvo::tunnel_tests {

using atlas_fixtures::ipv4;

// IPv6 address halves; e.g. v6(0x2001486000000000, 1) for 2001:4860::1.
struct V6 {
    std::uint64_t high;
    std::uint64_t low;
};

// Builds IPv4 and IPv6 packets with a TCP/UDP-style port pair behind the
// header. Defaults: TCP, ports 51000 -> 443, 60 bytes in all.
class PacketBuilder {
public:
    static PacketBuilder v4(std::uint32_t source, std::uint32_t destination) {
        PacketBuilder b;
        b.version_ = 4;
        b.source4_ = source;
        b.destination4_ = destination;
        return b;
    }
    static PacketBuilder v6(V6 source, V6 destination) {
        PacketBuilder b;
        b.version_ = 6;
        b.source6_ = source;
        b.destination6_ = destination;
        return b;
    }

    PacketBuilder& protocol(std::uint8_t value) { protocol_ = value; return *this; }
    PacketBuilder& ports(std::uint16_t source, std::uint16_t destination) {
        sourcePort_ = source;
        destinationPort_ = destination;
        return *this;
    }
    // IPv4 options of this many 4-byte words: the transport header moves.
    PacketBuilder& optionWords(unsigned words) { optionWords_ = words; return *this; }
    // Overrides the IHL nibble (the header length in words) as written.
    PacketBuilder& ihl(unsigned value) { ihl_ = value; return *this; }
    // Overrides the version nibble as written.
    PacketBuilder& versionNibble(unsigned value) { versionNibble_ = value; return *this; }
    // Bytes 6 and 7 of an IPv4 header: flags (top 3 bits) and fragment offset.
    PacketBuilder& fragmentField(std::uint16_t value) { fragment_ = value; return *this; }
    // The packet's total size (cut or zero-padded).
    PacketBuilder& size(std::size_t bytes) { size_ = bytes; return *this; }

    [[nodiscard]] std::vector<std::uint8_t> build() const {
        std::vector<std::uint8_t> p;
        std::size_t transport = 0;
        if (version_ == 4) {
            const std::size_t header = 20 + 4 * std::size_t{optionWords_};
            p.assign(header + 20, 0);
            const unsigned ihl = ihl_ ? *ihl_ : static_cast<unsigned>(header / 4);
            p[0] = static_cast<std::uint8_t>(((versionNibble_ ? *versionNibble_ : 4) << 4) | (ihl & 0x0F));
            p[6] = static_cast<std::uint8_t>(fragment_ >> 8);
            p[7] = static_cast<std::uint8_t>(fragment_);
            p[8] = 64;
            p[9] = protocol_;
            put32(p, 12, source4_);
            put32(p, 16, destination4_);
            transport = header;
        } else {
            p.assign(60, 0);
            p[0] = static_cast<std::uint8_t>((versionNibble_ ? *versionNibble_ : 6) << 4);
            p[6] = protocol_;
            p[7] = 64;
            put64(p, 8, source6_.high);
            put64(p, 16, source6_.low);
            put64(p, 24, destination6_.high);
            put64(p, 32, destination6_.low);
            transport = 40;
        }
        p[transport] = static_cast<std::uint8_t>(sourcePort_ >> 8);
        p[transport + 1] = static_cast<std::uint8_t>(sourcePort_);
        p[transport + 2] = static_cast<std::uint8_t>(destinationPort_ >> 8);
        p[transport + 3] = static_cast<std::uint8_t>(destinationPort_);
        if (size_) p.resize(*size_, 0);
        else if (p.size() < 60) p.resize(60, 0);
        return p;
    }

private:
    static void put32(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
    static void put64(std::vector<std::uint8_t>& p, std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    }

    unsigned version_ = 4;
    std::uint32_t source4_ = 0;
    std::uint32_t destination4_ = 0;
    V6 source6_{};
    V6 destination6_{};
    std::uint8_t protocol_ = 6;
    std::uint16_t sourcePort_ = 51000;
    std::uint16_t destinationPort_ = 443;
    unsigned optionWords_ = 0;
    std::optional<unsigned> ihl_;
    std::optional<unsigned> versionNibble_;
    std::uint16_t fragment_ = 0;
    std::optional<std::size_t> size_;
};

// The device's own addresses in the tests.
inline constexpr std::uint32_t kDevice = ipv4(10, 8, 0, 2);
inline constexpr V6 kDevice6{0xfd00000000000000ULL, 2};

// One recorded diagnostics event.
struct Recorded {
    DiagnosticEvent event;
    std::optional<std::int64_t> code;
    DiagnosticMetrics metrics;

    [[nodiscard]] std::string name() const { return std::string(diagnosticEventName(event)); }
    // "event" or "event:code".
    [[nodiscard]] std::string brief() const { return code ? name() + ":" + std::to_string(*code) : name(); }
};

// Records the shared diagnostics log's events for its lifetime.
class DiagnosticsRecorder {
public:
    DiagnosticsRecorder() {
        DiagnosticLog::setObserverForTesting(
            [this](DiagnosticEvent event, std::optional<std::int64_t> code, const DiagnosticMetrics& metrics) {
                std::lock_guard lock(mutex_);
                records_.push_back({event, code, metrics});
            });
    }
    ~DiagnosticsRecorder() { DiagnosticLog::setObserverForTesting(nullptr); }
    DiagnosticsRecorder(const DiagnosticsRecorder&) = delete;
    DiagnosticsRecorder& operator=(const DiagnosticsRecorder&) = delete;

    [[nodiscard]] std::vector<Recorded> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // brief() of every record, in order.
    [[nodiscard]] std::vector<std::string> briefs() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.brief());
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Recorded> records_;
};

// The tiny fixture index (US 8/8, AU 1.1.1/24, DE 192.0.2/24, JP
// 198.51.100/24, FR 203.0.113/24; IPv6 US 2001:4860::/32, AU 2606:4700::/32,
// DE 3fff::/20), loaded from a temporary directory.
inline const AtlasCountryIndex& tinyIndex() {
    static const AtlasCountryIndex index = [] {
        atlas_fixtures::TemporaryDirectory directory;
        atlas_fixtures::writeTinyResources(directory.path());
        auto loaded = AtlasCountryIndex::loadFromDirectory(directory.path());
        if (!loaded) std::abort();
        return *loaded;
    }();
    return index;
}

inline constexpr V6 kGoogle6{0x2001486000000000ULL, 0x8888};  // US
inline constexpr V6 kCloud6{0x2606470000000000ULL, 0x1111};   // AU

}  // namespace halvo::tunnel_tests
