/*
 * Writes diagnostic records as compact JSON and parses them back. The writer first adds up a byte
 * bound from the process string, the event name and the metric keys. A cursor then writes into
 * that much space with no further checks, and appendDiagnosticRecordJson shrinks the string to the
 * bytes actually used. Metrics with a repeated key go through a map so that each key appears once,
 * and a cheap bit filter decides when that slower path is needed. Parsing goes through an ordered
 * JSON document, so metrics come back in their written order.
 */
#include "VpnCore/Diagnostics/DiagnosticRecord.h"

#include "Platform/Foundation/OutsideJson.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Utf8.h"

namespace halvo {

namespace {

// Writes into space sized beforehand (see the bounds below), so the hot
// path does no capacity checks per piece.
class JsonCursor {
public:
    // to_chars below is given exactly this much room, which fits every int64.
    static constexpr std::size_t kIntBound = 20;  // "-9223372036854775808"
    // A string: quotes, and at most six output bytes per input byte ("\u001f").
    static std::size_t stringBound(std::string_view s) { return 2 + 6 * s.size(); }

    explicit JsonCursor(char* p) : p_(p) {}
    char* position() const { return p_; }

    void raw(std::string_view s) {
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
    }
    void ch(char c) { *p_++ = c; }
    void integer(std::int64_t value) {
        p_ = std::to_chars(p_, p_ + kIntBound, value).ptr;
    }
    void string(std::string_view s) {
        static constexpr char kHex[] = "0123456789abcdef";
        ch('"');
        while (!s.empty()) {
            const auto c = static_cast<unsigned char>(s[0]);
            // Printable ASCII other than the quote and the backslash is copied as it is. DEL
            // (0x7f) also passes, since only bytes of 0x80 and up take the UTF-8 branch.
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                ch(static_cast<char>(c));
                s.remove_prefix(1);
                continue;
            }
            switch (c) {
                case '"': raw("\\\""); s.remove_prefix(1); continue;
                case '\\': raw("\\\\"); s.remove_prefix(1); continue;
                case '\n': raw("\\n"); s.remove_prefix(1); continue;
                case '\r': raw("\\r"); s.remove_prefix(1); continue;
                case '\t': raw("\\t"); s.remove_prefix(1); continue;
                default: break;
            }
            if (c < 0x20) {
                raw("\\u00");
                ch(kHex[c >> 4]);
                ch(kHex[c & 15]);
                s.remove_prefix(1);
                continue;
            }
            // Ill-formed UTF-8 becomes U+FFFD, so the record is kept.
            const Utf8Sequence sequence = utf8SequenceAt(s, 0);
            raw(sequence.wellFormed ? s.substr(0, sequence.length) : kUtf8ReplacementCharacter);
            s.remove_prefix(sequence.length);
        }
        ch('"');
    }

private:
    char* p_;
};

// A cheap fingerprint for the repeat check: equal keys have equal
// fingerprints; unequal ones that collide are told apart by a full compare.
std::uint32_t keyFingerprint(std::string_view key) {
    if (key.empty()) return 0;
    const auto front = static_cast<std::uint32_t>(static_cast<unsigned char>(key.front()));
    const auto back = static_cast<std::uint32_t>(static_cast<unsigned char>(key.back()));
    // Shifts bind tighter than xor. For "fatal" this is 5<<16 ^ 0x66<<8 ^ 0x6c = 0x5666c.
    return static_cast<std::uint32_t>(key.size()) << 16 ^ front << 8 ^ back;
}

// Whether a key is given twice. Repeats are rare, so a 256-bit filter over
// the keys' fingerprints sends only a key that may repeat to a full
// comparison with the keys before it.
bool hasRepeatedKeys(const DiagnosticMetrics& m) {
    constexpr std::size_t kQuickCheck = 32;
    // Long lists skip the filter. The map path still writes a list without repeats unchanged,
    // because every key is then at its own first position.
    if (m.size() > kQuickCheck) return true;  // let the map sort it out
    std::array<std::uint64_t, 4> seen{};
    for (std::size_t i = 0; i < m.size(); ++i) {
        // The top 8 bits of the 32-bit product pick the slot. Slot 200, for example, is bit 8 of
        // word 3.
        const std::uint32_t slot = keyFingerprint(m[i].first) * 0x9E3779B1u >> 24;  // 0 to 255
        const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
        // Only a slot that is already marked costs a scan of the earlier keys. When no earlier key
        // is equal, the mark was a collision and the loop goes on.
        if (seen[slot >> 6] & bit)
            for (std::size_t j = 0; j < i; ++j)
                if (m[j].first == m[i].first) return true;
        seen[slot >> 6] |= bit;
    }
    return false;
}

void writeMetric(JsonCursor& out, bool first, std::string_view key, std::int64_t value) {
    if (!first) out.ch(',');
    out.string(key);
    out.ch(':');
    out.integer(value);
}

// A key given twice is one key of the map: written once, at its first
// position, with its last value.
void writeMetrics(JsonCursor& out, const DiagnosticMetrics& m) {
    if (!hasRepeatedKeys(m)) {
        for (std::size_t i = 0; i < m.size(); ++i) writeMetric(out, i == 0, m[i].first, m[i].second);
        return;
    }
    std::unordered_map<std::string_view, std::pair<std::size_t, std::int64_t>> index;  // first position, last value
    for (std::size_t i = 0; i < m.size(); ++i) {
        auto [it, inserted] = index.try_emplace(m[i].first, i, m[i].second);
        // A repeat keeps its first position and takes the newer value, so [a=1, b=2, a=3] writes
        // {"a":3,"b":2}.
        if (!inserted) it->second.second = m[i].second;
    }
    bool first = true;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const auto& [position, value] = index.at(m[i].first);
        if (position != i) continue;
        writeMetric(out, first, m[i].first, value);
        first = false;
    }
}

std::optional<std::int64_t> asInt64(const nlohmann::ordered_json& value) {
    // nlohmann counts unsigned values as integers too, so signed values are picked out first.
    // Floats, strings and booleans fall through to nullopt.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // Unsigned values above the int64 maximum, such as 9223372036854775808, are rejected
        // rather than wrapped.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

}  // namespace

// The fixed text (keys, quotes, braces and commas) comes to 59 bytes, within the constant 96. The
// timestamp and the code take at most 20 bytes each.
std::size_t diagnosticRecordJsonBound(std::string_view process, DiagnosticEvent event,
                                      const DiagnosticMetrics* metrics) {
    // Catalogue names are plain ASCII letters, written as they are.
    std::size_t bound = 96 + 3 * JsonCursor::kIntBound + JsonCursor::stringBound(process) +
                        diagnosticEventName(event).size();
    // Each metric adds its quoted key, its value, and two bytes for the colon and the separating
    // comma.
    if (metrics)
        for (const auto& [key, value] : *metrics) bound += JsonCursor::stringBound(key) + JsonCursor::kIntBound + 2;
    return bound;
}

char* writeDiagnosticRecordJson(char* out, std::int64_t timestampMs, std::string_view process, DiagnosticEvent event,
                                std::optional<std::int64_t> code, const DiagnosticMetrics* metrics) {
    JsonCursor cursor(out);
    cursor.raw("{\"timestampMs\":");
    cursor.integer(timestampMs);
    cursor.raw(",\"process\":");
    cursor.string(process);
    cursor.raw(",\"event\":\"");
    cursor.raw(diagnosticEventName(event));
    cursor.ch('"');
    if (code) {
        cursor.raw(",\"code\":");
        cursor.integer(*code);
    }
    if (metrics) {
        cursor.raw(",\"metrics\":{");
        writeMetrics(cursor, *metrics);
        cursor.ch('}');
    }
    cursor.ch('}');
    return cursor.position();
}

void appendDiagnosticRecordJson(std::string& out, std::int64_t timestampMs, std::string_view process,
                                DiagnosticEvent event, std::optional<std::int64_t> code,
                                const DiagnosticMetrics* metrics) {
    const std::size_t start = out.size();
    // The string grows by the bound first and is then trimmed to the real end. out.data() is read
    // after that resize, so the pointer stays valid for the write.
    out.resize(start + diagnosticRecordJsonBound(process, event, metrics));
    char* end = writeDiagnosticRecordJson(out.data() + start, timestampMs, process, event, code, metrics);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string DiagnosticRecord::toJson() const {
    std::string out;
    appendDiagnosticRecordJson(out, timestampMs, process, event, code, metrics ? &*metrics : nullptr);
    return out;
}

Expected<DiagnosticRecord, DiagnosticError> DiagnosticRecord::fromJson(std::string_view json) {
    const auto invalid = Unexpected(DiagnosticError(DiagnosticFormatError::invalidLog));
    const auto parsed = parseOutsideOrderedJson(json);
    // Anything other than a parsed JSON object, such as an array or a bare number, is invalidLog.
    if (!parsed || !parsed->is_object()) return invalid;
    const auto& doc = *parsed;

    DiagnosticRecord record;
    const auto ts = doc.find("timestampMs");
    const auto process = doc.find("process");
    const auto event = doc.find("event");
    if (ts == doc.end() || process == doc.end() || event == doc.end()) return invalid;
    // The timestamp must be an integer that fits in int64, so a float such as 1.5 or a string
    // fails.
    const auto timestamp = asInt64(*ts);
    if (!timestamp || !process->is_string() || !event->is_string()) return invalid;
    const auto named = diagnosticEventNamed(event->get_ref<const std::string&>());
    if (!named) return invalid;
    record.timestampMs = *timestamp;
    record.process = process->get<std::string>();
    record.event = *named;

    // An explicit null for code or metrics is read as absent, matching how the writer leaves them
    // out.
    if (const auto code = doc.find("code"); code != doc.end() && !code->is_null()) {
        const auto value = asInt64(*code);
        if (!value) return invalid;
        record.code = *value;
    }
    if (const auto metrics = doc.find("metrics"); metrics != doc.end() && !metrics->is_null()) {
        if (!metrics->is_object()) return invalid;
        DiagnosticMetrics values;
        // ordered_json keeps object keys in document order, so metrics return in the order they
        // were written. Any non-integer value rejects the whole record.
        for (const auto& [key, value] : metrics->items()) {
            const auto number = asInt64(value);
            if (!number) return invalid;
            values.emplace_back(key, *number);
        }
        record.metrics = std::move(values);
    }
    return record;
}

}  // namespace halvo
