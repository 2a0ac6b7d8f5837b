#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Crypto/X25519.h"
#include "Platform/Foundation/SystemLog.h"
#include "VpnCore/Diagnostics/DiagnosticEvent.h"
#include "VpnCore/Diagnostics/DiagnosticRecord.h"

namespace halvo {

// Which process writes a log; the record's "process" field.
enum class DiagnosticProcess { app, packetTunnel };

// "app" or "packetTunnel".
[[nodiscard]] std::string_view diagnosticProcessName(DiagnosticProcess process);

// The rule for a bundle: packetTunnel when its identifier ends with
// ".Tunnel" (case-sensitive), app otherwise and when it has none.
[[nodiscard]] DiagnosticProcess diagnosticProcessForBundleIdentifier(std::optional<std::string_view> identifier);

// The system-log subsystem of the write-failure line.
inline constexpr std::string_view kDiagnosticsSystemLogSubsystem = "com.halvovpn.HalvoVPN";
inline constexpr std::string_view kDiagnosticsSystemLogCategory = "diagnostics";
inline constexpr std::string_view kDiagnosticsWriteFailedMessage = "Could not write encrypted diagnostics";

// Settings of one writer; the defaults are the production values.
struct DiagnosticLogOptions {
    // The writing process; when unset, taken from `bundleIdentifier` by
    // diagnosticProcessForBundleIdentifier().
    std::optional<DiagnosticProcess> process;
    // When unset, the main bundle's identifier.
    std::optional<std::string> bundleIdentifier;
    // A file that has reached this many bytes takes no further record.
    std::int64_t segmentLimit = 4'194'304;
    // Where the write-failure line goes; null means the process-wide sink.
    std::shared_ptr<SystemLogSink> systemLogSink;
    std::string systemLogSubsystem = std::string(kDiagnosticsSystemLogSubsystem);
    // Wall-clock seconds since 1970; null means the system clock.
    std::function<double()> wallClock;
};

// The per-process encrypted diagnostics log.
//
// Each record() appends one sealed record line to the current log file of
// the folder (named "HalvoVPN-<seconds>-<UUID>.hvlog", mode 0600, in a
// folder created with mode 0700). A file that has reached the segment limit
// is closed and the next record starts a new file with a new ephemeral key;
// opening a file keeps only the seven newest other log files of the folder.
// Every record is written synchronously, with one lock held for the whole
// call, so calls from any thread are serialised.
//
// Recording never fails toward the caller. A writer without a usable
// recipient key or without a folder does nothing at all. Any other failure
// loses that call's event, writes one error line to the system log, and
// makes the next call start a new file; a file never keeps a torn line, and
// a new file whose first record failed is removed.
//
// The shared log: DiagnosticLog::shared() reads the recipient key from the
// main bundle's "HalvoVpnDiagnosticPublicKey" and writes to
// <application support>/HalvoVPN/Diagnostics. Its process name comes from
// the main bundle's identifier unless the program settles it first, before
// anything records, e.g. at the top of main():
//
//     DiagnosticLog::configureShared(DiagnosticProcess::packetTunnel);
class DiagnosticLog {
public:
    using Observer =
        std::function<void(DiagnosticEvent, std::optional<std::int64_t>, const DiagnosticMetrics&)>;

    // `publicKey`: the recipient's X25519 public key as strict base64 of 32
    // bytes; anything else disables logging. `folder`: where the files go
    // (by default defaultFolder()); nullopt disables logging.
    explicit DiagnosticLog(std::optional<std::string> publicKey,
                           std::optional<std::filesystem::path> folder = defaultFolder(),
                           DiagnosticLogOptions options = {});
    ~DiagnosticLog();
    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;

    // The process-wide log, created on first use and never destroyed.
    static DiagnosticLog& shared();
    // Fixes the shared log's process name. Takes effect only before the
    // shared log is first used; returns false (and changes nothing) after.
    static bool configureShared(DiagnosticProcess process);
    // <application support>/HalvoVPN/Diagnostics, or nullopt.
    [[nodiscard]] static std::optional<std::filesystem::path> defaultFolder();

    // Records one event. `metrics` empty means no metrics (the key is left
    // out). Never throws; failures are handled as described above.
    void record(DiagnosticEvent event, std::optional<std::int64_t> code = std::nullopt,
                const DiagnosticMetrics& metrics = {}) noexcept;

    [[nodiscard]] bool isEnabled() const { return recipient_.has_value() && folder_.has_value(); }
    [[nodiscard]] DiagnosticProcess process() const { return process_; }
    [[nodiscard]] const std::optional<std::filesystem::path>& folder() const { return folder_; }

    // Test hook: `observer` is called for every record() call on the shared
    // log, before anything else and even when logging is disabled, so tests
    // of other subsystems can check which events were recorded in which
    // order. Pass nullptr to remove it.
    static void setObserverForTesting(Observer observer);

private:
    struct Segment;
    [[nodiscard]] bool recordLocked(DiagnosticEvent event, std::optional<std::int64_t> code,
                                    const DiagnosticMetrics& metrics);
    [[nodiscard]] std::unique_ptr<Segment> newSegment(const X25519PublicKey& recipient,
                                                      const std::filesystem::path& folder);
    void failLocked() noexcept;
    [[nodiscard]] double now() const;

    std::mutex mutex_;
    std::optional<std::filesystem::path> folder_;
    std::optional<X25519PublicKey> recipient_;
    DiagnosticProcess process_;
    std::unique_ptr<Segment> segment_;  // GUARDED_BY(mutex_)
    std::int64_t segmentLimit_;
    SystemLogger systemLog_;
    std::function<double()> wallClock_;
    bool isShared_ = false;
    // Scratch buffers reused by every record (GUARDED_BY(mutex_)). The JSON
    // is written where its ciphertext goes in `sealed_` and sealed in place.
    std::vector<std::uint8_t> associatedData_;
    std::vector<std::uint8_t> sealed_;
    std::string line_;
};

}  // namespace halvo
