#include "VpnCore/Diagnostics/DiagnosticRecord.h"

#include <charconv>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace halvo {

namespace {

void appendInt(std::string& out, std::int64_t value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

// The length of the well-formed UTF-8 sequence at the start of `s` (> 0),
// or minus the length of its ill-formed maximal subpart, which is replaced
// by one U+FFFD as Unicode recommends.
int utf8SequenceLength(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    int len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 == 0xE0) len = 3, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) len = 3;
    else if (b0 == 0xED) len = 3, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) len = 3;
    else if (b0 == 0xF0) len = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
    else if (b0 == 0xF4) len = 4, hi = 0x8F;
    else return -1;
    for (int i = 1; i < len; ++i) {
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return -i;
    }
    return len;
}

void appendJsonString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    while (!s.empty()) {
        // Plain ASCII runs (nearly every key) are copied in one piece.
        std::size_t run = 0;
        while (run < s.size()) {
            const auto c = static_cast<unsigned char>(s[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++run;
        }
        if (run > 0) {
            out.append(s.data(), run);
            s.remove_prefix(run);
            continue;
        }
        const auto c = static_cast<unsigned char>(s[0]);
        switch (c) {
            case '"': out += "\\\""; s.remove_prefix(1); continue;
            case '\\': out += "\\\\"; s.remove_prefix(1); continue;
            case '\n': out += "\\n"; s.remove_prefix(1); continue;
            case '\r': out += "\\r"; s.remove_prefix(1); continue;
            case '\t': out += "\\t"; s.remove_prefix(1); continue;
            default: break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            s.remove_prefix(1);
            continue;
        }
        const int len = utf8SequenceLength(s);
        if (len < 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            s.remove_prefix(static_cast<std::size_t>(-len));
        } else {
            out.append(s.substr(0, static_cast<std::size_t>(len)));
            s.remove_prefix(static_cast<std::size_t>(len));
        }
    }
    out += '"';
}

std::optional<std::int64_t> asInt64(const nlohmann::ordered_json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

}  // namespace

void appendDiagnosticRecordJson(std::string& out, std::int64_t timestampMs, std::string_view process,
                                DiagnosticEvent event, std::optional<std::int64_t> code,
                                const DiagnosticMetrics* metrics) {
    out += "{\"timestampMs\":";
    appendInt(out, timestampMs);
    out += ",\"process\":";
    appendJsonString(out, process);
    out += ",\"event\":\"";
    out += diagnosticEventName(event);  // catalogue names are plain ASCII letters
    out += '"';
    if (code) {
        out += ",\"code\":";
        appendInt(out, *code);
    }
    if (metrics) {
        out += ",\"metrics\":{";
        const auto& m = *metrics;
        // A key given twice is one key of the map: first position, last value.
        auto lastValue = [&](std::size_t i) {
            for (std::size_t j = m.size(); j-- > i + 1;)
                if (m[j].first == m[i].first) return m[j].second;
            return m[i].second;
        };
        auto seenBefore = [&](std::size_t i) {
            for (std::size_t j = 0; j < i; ++j)
                if (m[j].first == m[i].first) return true;
            return false;
        };
        std::unordered_map<std::string_view, std::pair<std::size_t, std::int64_t>> index;  // large inputs only
        const bool useIndex = m.size() > 16;
        if (useIndex) {
            for (std::size_t i = 0; i < m.size(); ++i) {
                auto [it, inserted] = index.try_emplace(m[i].first, i, m[i].second);
                if (!inserted) it->second.second = m[i].second;
            }
        }
        bool first = true;
        for (std::size_t i = 0; i < m.size(); ++i) {
            std::int64_t value;
            if (useIndex) {
                const auto& entry = index.at(m[i].first);
                if (entry.first != i) continue;
                value = entry.second;
            } else {
                if (seenBefore(i)) continue;
                value = lastValue(i);
            }
            if (!first) out += ',';
            first = false;
            appendJsonString(out, m[i].first);
            out += ':';
            appendInt(out, value);
        }
        out += '}';
    }
    out += '}';
}

std::string DiagnosticRecord::toJson() const {
    std::string out;
    appendDiagnosticRecordJson(out, timestampMs, process, event, code, metrics ? &*metrics : nullptr);
    return out;
}

Expected<DiagnosticRecord, DiagnosticError> DiagnosticRecord::fromJson(std::string_view json) {
    const auto invalid = Unexpected(DiagnosticError(DiagnosticFormatError::invalidLog));
    const auto doc = nlohmann::ordered_json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return invalid;

    DiagnosticRecord record;
    const auto ts = doc.find("timestampMs");
    const auto process = doc.find("process");
    const auto event = doc.find("event");
    if (ts == doc.end() || process == doc.end() || event == doc.end()) return invalid;
    const auto timestamp = asInt64(*ts);
    if (!timestamp || !process->is_string() || !event->is_string()) return invalid;
    const auto named = diagnosticEventNamed(event->get_ref<const std::string&>());
    if (!named) return invalid;
    record.timestampMs = *timestamp;
    record.process = process->get<std::string>();
    record.event = *named;

    if (const auto code = doc.find("code"); code != doc.end() && !code->is_null()) {
        const auto value = asInt64(*code);
        if (!value) return invalid;
        record.code = *value;
    }
    if (const auto metrics = doc.find("metrics"); metrics != doc.end() && !metrics->is_null()) {
        if (!metrics->is_object()) return invalid;
        DiagnosticMetrics values;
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
