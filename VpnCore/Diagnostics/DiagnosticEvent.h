#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace halvo {

// The catalogue of diagnostics events both processes record. A record
// stores the event's name (the text of its case), never its number; the
// order here is fixed but used nowhere outside the process.
enum class DiagnosticEvent {
    appStarted,
    appBecameActive,
    catalogRequested,
    catalogResult,
    catalogFailed,
    profileRequested,
    profileResult,
    profileFailed,
    configurationRead,
    configurationReadFailed,
    consentRequested,
    configurationSaved,
    configurationSaveFailed,
    connectRequested,
    connectResult,
    disconnectRequested,
    disconnectResult,
    vpnStatus,
    providerStarted,
    providerStopped,
    providerStopTimedOut,
    profileAccepted,
    profileRejected,
    adapterEvent,
    adapterError,
    networkSettingsApplied,
    networkSettingsFailed,
    adapterTraffic,
    networkSettingsRequested,
    providerStopRequested,
    connectionHealth,
};

inline constexpr std::size_t kDiagnosticEventCount = 31;

// Every event, in declaration order.
[[nodiscard]] const std::array<DiagnosticEvent, kDiagnosticEventCount>& allDiagnosticEvents();

// The event's name, e.g. "connectionHealth".
[[nodiscard]] std::string_view diagnosticEventName(DiagnosticEvent event);

// The event with exactly this name (case-sensitive); nullopt for any other
// text, including the empty one.
[[nodiscard]] std::optional<DiagnosticEvent> diagnosticEventNamed(std::string_view name);

}  // namespace halvo
