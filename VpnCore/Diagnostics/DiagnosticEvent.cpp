/*
 * Gives each DiagnosticEvent a text name and finds an event from its name, using one name table
 * whose index is the enum value. allDiagnosticEvents() returns a table of every event in enum
 * order, built once at compile time. The name lookup and the reverse search both rely on each
 * table entry sitting at its own case's index.
 */
#include "VpnCore/Diagnostics/DiagnosticEvent.h"

namespace halvo {

namespace {

// Each entry must stand at its enum value's index. The compiler rejects extra names but not a
// wrong order, so keep this list in the same order as the enum.
constexpr std::array<std::string_view, kDiagnosticEventCount> kNames = {
    "appStarted",
    "appBecameActive",
    "catalogRequested",
    "catalogResult",
    "catalogFailed",
    "profileRequested",
    "profileResult",
    "profileFailed",
    "configurationRead",
    "configurationReadFailed",
    "consentRequested",
    "configurationSaved",
    "configurationSaveFailed",
    "connectRequested",
    "connectResult",
    "disconnectRequested",
    "disconnectResult",
    "vpnStatus",
    "providerStarted",
    "providerStopped",
    "providerStopTimedOut",
    "profileAccepted",
    "profileRejected",
    "adapterEvent",
    "adapterError",
    "networkSettingsApplied",
    "networkSettingsFailed",
    "adapterTraffic",
    "networkSettingsRequested",
    "providerStopRequested",
    "connectionHealth",
};
static_assert(static_cast<std::size_t>(DiagnosticEvent::connectionHealth) + 1 == kDiagnosticEventCount);

// Builds the table at compile time by casting 0 through 30 back to the enum; the static storage of
// kAll keeps the returned reference valid for the whole run.
constexpr std::array<DiagnosticEvent, kDiagnosticEventCount> makeAll() {
    std::array<DiagnosticEvent, kDiagnosticEventCount> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<DiagnosticEvent>(i);
    return all;
}
constexpr auto kAll = makeAll();

}  // namespace

const std::array<DiagnosticEvent, kDiagnosticEventCount>& allDiagnosticEvents() { return kAll; }

std::string_view diagnosticEventName(DiagnosticEvent event) {
    const auto index = static_cast<std::size_t>(event);
    // A value cast from an out-of-range integer yields an empty view rather than reading past the
    // table.
    return index < kNames.size() ? kNames[index] : std::string_view();
}

// A linear scan of the 31 names; e.g. "vpnStatus" matches at index 17 and returns
// DiagnosticEvent::vpnStatus.
std::optional<DiagnosticEvent> diagnosticEventNamed(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return static_cast<DiagnosticEvent>(i);
    return std::nullopt;
}

}  // namespace halvo
