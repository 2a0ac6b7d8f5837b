#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Foundation/Expected.h"
#include "VpnCore/Diagnostics/DiagnosticEvent.h"
#include "VpnCore/Diagnostics/DiagnosticFormatError.h"

namespace halvo {

// Event-specific integer counters, written in the order given.
using DiagnosticMetrics = std::vector<std::pair<std::string, std::int64_t>>;

// The plaintext of one log record, as JSON:
//   {"timestampMs":<int>,"process":"app"|"packetTunnel","event":"<name>"
//    [,"code":<int>][,"metrics":{"<key>":<int>,...}]}
// written compactly; an absent code or metrics is left out, never null.
struct DiagnosticRecord {
    std::int64_t timestampMs = 0;
    std::string process;
    DiagnosticEvent event = DiagnosticEvent::appStarted;
    std::optional<std::int64_t> code;
    std::optional<DiagnosticMetrics> metrics;

    // Reads one record: "timestampMs", "process" and "event" are required
    // (an event outside the catalogue is an error), "code" and "metrics" are
    // taken when present, other keys are ignored. invalidLog otherwise.
    [[nodiscard]] static Expected<DiagnosticRecord, DiagnosticError> fromJson(std::string_view json);
    [[nodiscard]] std::string toJson() const;

    friend bool operator==(const DiagnosticRecord&, const DiagnosticRecord&) = default;
};

// Appends the record's JSON to `out` without building a document first.
// `metrics` null means none. A metric key given twice is written once, at
// its first position, with its last value. Text that is not valid UTF-8 is
// written with U+FFFD in place of each ill-formed sequence.
void appendDiagnosticRecordJson(std::string& out, std::int64_t timestampMs, std::string_view process,
                                DiagnosticEvent event, std::optional<std::int64_t> code,
                                const DiagnosticMetrics* metrics);

// The writer's hot path: the same JSON written at `out`, which has room for
// diagnosticRecordJsonBound() bytes of the same process, event and metrics.
// Returns the end of what was written.
[[nodiscard]] std::size_t diagnosticRecordJsonBound(std::string_view process, DiagnosticEvent event,
                                                    const DiagnosticMetrics* metrics);
char* writeDiagnosticRecordJson(char* out, std::int64_t timestampMs, std::string_view process, DiagnosticEvent event,
                                std::optional<std::int64_t> code, const DiagnosticMetrics* metrics);

}  // namespace halvo
