/*
 * Runs a connection-listing helper, reads its comma-separated output into byte counts per
 * connection, and turns the growth between two samples into a traffic snapshot. sample runs the
 * helper and passes its text to parse. consume runs on the main thread: it keeps the last sample
 * in previous as the baseline, sums the growth per remote address, ranks the addresses and places
 * them with the country index. That index is loaded lazily, and only once there is growth to
 * place.
 */
#include "App/AtlasExplorer/AtlasDirectTraffic.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "App/AtlasExplorer/OutputText.h"
#include "Platform/Foundation/Utf8.h"

namespace halvo {

namespace {

using Address = AtlasCountryIndex::Address;

// A decimal integer with an optional sign and nothing else that fits 64 bits.
std::optional<std::int64_t> parseInt64(std::string_view text) {
    // The sign is stripped here because from_chars on an unsigned type accepts neither sign. The
    // digit check then rejects a lone sign, spaces and inner signs.
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > max) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    // The negative range reaches one further than the positive range. So "-9223372036854775808"
    // has magnitude max + 1 and maps straight to the minimum, because negating it as a signed
    // value would overflow.
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

// Every separator splits: "a,,b" gives "a", "", "b", and empty text gives one empty part. The
// separator must be non-empty, or the search never advances.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// The first space-separated word and everything after the space that ends
// it; leading spaces are passed over. None unless both are non-empty.
std::optional<std::pair<std::string_view, std::string_view>> firstWordAndRest(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    // "tcp4 x<->y" gives "tcp4" and "x<->y". "tcp4" or "tcp4 " gives none, since nothing follows
    // the space.
    const std::size_t space = text.find(' ', begin);
    if (space == std::string_view::npos || space + 1 >= text.size()) return std::nullopt;
    return std::make_pair(text.substr(begin, space - begin), text.substr(space + 1));
}

// Only positive deltas reach this point and totals start at zero, so max - total cannot overflow.
// A total of max - 5 plus 10 stops at max.
std::int64_t saturatingAdd(std::int64_t total, std::int64_t delta) {
    return total + std::min(delta, std::numeric_limits<std::int64_t>::max() - total);
}

}  // namespace

AtlasDirectTraffic::AtlasDirectTraffic() : AtlasDirectTraffic([] { return AtlasCountryIndex::load(); }) {}

AtlasDirectTraffic::AtlasDirectTraffic(IndexLoader loader) : loader_(std::move(loader)) {}

const std::optional<AtlasCountryIndex>& AtlasDirectTraffic::countries() {
    // Loaded once; a failed load is not tried again.
    if (!countriesLoaded_) {
        // The flag is set before the loader runs. A missing loader leaves the index empty for
        // good.
        countriesLoaded_ = true;
        if (loader_) countries_ = loader_();
    }
    return countries_;
}

std::string AtlasDirectTraffic::helperPath() {
    std::error_code ec;
    // The path comes from the Linux /proc link to the running executable; an unreadable link gives
    // an empty path.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return (executable.parent_path() / kHelperName).string();
}

ToolRun AtlasDirectTraffic::toolRun(std::string program) {
    ToolRun run;
    run.program = std::move(program);
    run.arguments = {"-n", "-L", "1", "-J", "bytes_in,bytes_out"};
    run.environment = {"LC_ALL=C"};
    return run;
}

std::optional<AtlasDirectTraffic::Sample> AtlasDirectTraffic::sample() { return sample(toolRun(helperPath())); }

std::optional<AtlasDirectTraffic::Sample> AtlasDirectTraffic::sample(const ToolRun& run) {
    auto output = runTool(run);
    if (!output) return std::nullopt;
    // Bytes that are not UTF-8 are replaced first, so every key that parse stores is valid text.
    return parse(replacingInvalidUtf8(*output));
}

std::optional<std::pair<AtlasCountryIndex::Address, std::uint16_t>> AtlasDirectTraffic::endpoint(std::string_view text,
                                                                                                 bool ipv6) {
    const std::size_t separator = text.rfind(ipv6 ? '.' : ':');
    if (separator == std::string_view::npos) return std::nullopt;
    const std::string_view portText = text.substr(separator + 1);
    // At most five digits keeps from_chars inside the unsigned range. The check below then rejects
    // 0 and 65536 to 99999.
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned port = 0;
    std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (port < 1 || port > 65535) return std::nullopt;

    // The host up to a "%scope" suffix; empty pieces around "%" do not count.
    std::string_view host;
    // The first non-empty piece is the host, so "fe80::1%en0" yields "fe80::1".
    for (auto piece : splitKeepingEmpty(text.substr(0, separator), "%")) {
        if (!piece.empty()) {
            host = piece;
            break;
        }
    }
    if (host.empty()) return std::nullopt;
    auto address = Address::fromNumeric(host);
    if (!address) return std::nullopt;
    return std::make_pair(*address, static_cast<std::uint16_t>(port));
}

AtlasDirectTraffic::Sample AtlasDirectTraffic::parse(std::string_view text) {
    Sample sample;
    for (auto line : outputtext::nonEmptyLines(text)) {
        const auto fields = splitKeepingEmpty(line, ",");
        if (fields.size() < 3) continue;
        const auto bytesIn = parseInt64(fields[1]);
        const auto bytesOut = parseInt64(fields[2]);
        if (!bytesIn || !bytesOut || *bytesIn < 0 || *bytesOut < 0) continue;
        // A sum beyond the 64-bit range skips the line, so bytes never overflows.
        if (*bytesIn > std::numeric_limits<std::int64_t>::max() - *bytesOut) continue;

        const auto wordAndRest = firstWordAndRest(fields[0]);
        if (!wordAndRest) continue;
        const auto [word, rest] = *wordAndRest;
        if (word != "tcp4" && word != "tcp6" && word != "udp4" && word != "udp6") continue;
        const bool ipv6 = word.back() == '6';

        const auto ends = splitKeepingEmpty(rest, "<->");
        if (ends.size() != 2) continue;
        const auto remote = endpoint(ends[1], ipv6);
        if (!remote) continue;
        // Only the remote end must parse. A local end that fails just leaves localIPv4 empty.
        const auto local = endpoint(ends[0], ipv6);

        Peer peer{remote->first, std::nullopt, remote->second == 443, *bytesIn + *bytesOut};
        if (local && local->first.isIPv4()) peer.localIPv4 = local->first.numeric();
        sample.insert_or_assign(std::string(fields[0]), std::move(peer));
    }
    return sample;
}

std::optional<AtlasTrafficSnapshot> AtlasDirectTraffic::consume(std::optional<Sample> sample) {
    if (!sample) {
        previous.reset();
        return std::nullopt;
    }
    // previous now holds the new sample and old holds the baseline. A first sample has no
    // baseline, so it gives an empty snapshot rather than none.
    std::optional<Sample> old = std::exchange(previous, std::move(sample));

    std::unordered_map<Address, std::int64_t> totals;
    std::unordered_map<Address, std::string> httpsSource;
    if (old) {
        for (const auto& [key, peer] : *previous) {
            const auto before = old->find(key);
            // A connection missing from the baseline counts all its bytes, and a counter that fell
            // adds nothing. For example, 1500 before and 2000 now adds 500 to that remote's total.
            const std::int64_t delta = peer.bytes - (before == old->end() ? 0 : before->second.bytes);
            if (delta <= 0) continue;
            auto& total = totals[peer.remote];
            total = saturatingAdd(total, delta);
            if (peer.https && peer.localIPv4) httpsSource[peer.remote] = *peer.localIPv4;
        }
    }

    std::vector<std::pair<Address, std::int64_t>> order(totals.begin(), totals.end());
    // Equal totals have no order of their own; the address text keeps runs repeatable.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first.numeric() < b.first.numeric();
    });

    std::vector<AtlasTrafficSnapshot::Destination> destinations;
    std::optional<AtlasTrafficSnapshot::Probe> probe;
    // Addresses the index cannot locate are skipped and do not count toward the limit. The probe
    // is the highest-ranked placed address that has an HTTPS source.
    if (!order.empty() && countries()) {
        const auto& index = *countries_;
        for (const auto& [address, total] : order) {
            auto location = index.location(address);
            if (!location) continue;
            const std::string text = address.numeric();
            destinations.push_back({text, *location, total, 0});
            if (!probe) {
                if (auto source = httpsSource.find(address); source != httpsSource.end())
                    probe = AtlasTrafficSnapshot::Probe{text, source->second, *location};
            }
            if (destinations.size() == kDestinationLimit) break;
        }
    }

    std::set<std::string> countryCodes;
    for (const auto& destination : destinations) countryCodes.insert(destination.location.countryCode);

    AtlasTrafficSnapshot snapshot;
    snapshot.probe = std::move(probe);
    // Bytes are counted here, not packets, so the packet figures stay zero.
    snapshot.unlocatedPackets = 0;
    snapshot.activity.packets = 0;
    snapshot.activity.addresses = static_cast<std::int64_t>(destinations.size());
    snapshot.activity.addressLimitReached = false;
    snapshot.activity.countries = static_cast<std::int64_t>(countryCodes.size());
    snapshot.destinations = std::move(destinations);
    return snapshot;
}

}  // namespace halvo
