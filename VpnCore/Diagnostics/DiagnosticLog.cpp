#include "VpnCore/Diagnostics/DiagnosticLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "Platform/Crypto/AesGcmSealer.h"
#include "Platform/Foundation/ApplicationSupport.h"
#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/UniqueFd.h"
#include "Platform/Foundation/Uuid.h"
#include "VpnCore/Diagnostics/DiagnosticEnvelope.h"

namespace halvo {

namespace {

constexpr std::string_view kFilePrefix = "HalvoVPN-";
constexpr std::string_view kFileExtension = "hvlog";
constexpr std::size_t kRetainedOthers = 7;  // plus the new file: eight in all

std::optional<X25519PublicKey> parseRecipient(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto raw = base64Decode(*text);
    if (!raw) return std::nullopt;
    auto key = X25519PublicKey::fromRaw(*raw);
    if (!key) return std::nullopt;
    return *key;
}

DiagnosticProcess resolveProcess(const DiagnosticLogOptions& options) {
    if (options.process) return *options.process;
    if (options.bundleIdentifier) return diagnosticProcessForBundleIdentifier(*options.bundleIdentifier);
    return diagnosticProcessForBundleIdentifier(Bundle::main().bundleIdentifier());
}

double systemWallClock() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Writes all of `data`, going on after short writes and interruptions.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Creates `folder` and any missing parents, each with mode 0700 whatever the
// umask; an existing folder is accepted as it is.
bool makeFolder(const std::filesystem::path& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
    const auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder && !makeFolder(parent)) return false;
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno != EEXIST) return false;
        return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return ::chmod(folder.c_str(), 0700) == 0;
}

bool isLogFileName(std::string_view name) {
    if (!name.starts_with(kFilePrefix)) return false;
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == kFileExtension;
}

// Keeps the seven log files with the highest names besides `newName` in the
// open folder `folder`; every error is ignored. Only regular files count and
// only they are removed.
void pruneOldFiles(int folder, std::string_view newName) {
    // fdopendir takes over the descriptor it is given: hand it a copy.
    const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), ::closedir);
    if (!dir) {
        ::close(listing);
        return;
    }
    ::rewinddir(dir.get());
    const int dirFd = ::dirfd(dir.get());
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (name == newName || !isLogFileName(name)) continue;
        struct stat st{};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        names.emplace_back(name);
    }
    if (names.size() <= kRetainedOthers) return;
    std::sort(names.begin(), names.end(), std::greater<>());
    for (std::size_t i = kRetainedOthers; i < names.size(); ++i) (void)::unlinkat(dirFd, names[i].c_str(), 0);
}

// Shared-log state. The observer is read on every record of the shared log,
// so a flag spares the lock while none is set.
std::mutex sharedConfigMutex;
bool sharedCreated = false;                          // GUARDED_BY(sharedConfigMutex)
std::optional<DiagnosticProcess> sharedProcess;      // GUARDED_BY(sharedConfigMutex)
std::mutex observerMutex;
std::shared_ptr<const DiagnosticLog::Observer> observer;  // GUARDED_BY(observerMutex)
std::atomic<bool> observerSet{false};

}  // namespace

struct DiagnosticLog::Segment {
    Segment(UniqueFd d, UniqueFd f, std::string n, DiagnosticEnvelope e, AesGcmSealer s, std::int64_t size)
        : folder(std::move(d)), file(std::move(f)), name(std::move(n)), envelope(std::move(e)), sealer(std::move(s)),
          bytes(size) {}
    UniqueFd folder;  // the log folder, opened without following a link
    UniqueFd file;
    std::string name;  // of the file, inside `folder`
    DiagnosticEnvelope envelope;
    AesGcmSealer sealer;  // holds the file key's schedule between records
    std::int64_t sequence = 0;
    std::int64_t bytes = 0;
};

std::string_view diagnosticProcessName(DiagnosticProcess process) {
    return process == DiagnosticProcess::packetTunnel ? "packetTunnel" : "app";
}

DiagnosticProcess diagnosticProcessForBundleIdentifier(std::optional<std::string_view> identifier) {
    return identifier && identifier->ends_with(".Tunnel") ? DiagnosticProcess::packetTunnel : DiagnosticProcess::app;
}

DiagnosticLog::DiagnosticLog(std::optional<std::string> publicKey, std::optional<std::filesystem::path> folder,
                             DiagnosticLogOptions options)
    : folder_(std::move(folder)),
      recipient_(parseRecipient(publicKey)),
      process_(resolveProcess(options)),
      segmentLimit_(options.segmentLimit),
      systemLog_(std::move(options.systemLogSubsystem), std::string(kDiagnosticsSystemLogCategory),
                 std::move(options.systemLogSink)),
      wallClock_(std::move(options.wallClock)) {}

// The open file, if any, is closed by its handle.
DiagnosticLog::~DiagnosticLog() = default;

std::optional<std::filesystem::path> DiagnosticLog::defaultFolder() {
    auto base = applicationSupportDirectory();
    if (!base) return std::nullopt;
    return *base / "HalvoVPN" / "Diagnostics";
}

DiagnosticLog& DiagnosticLog::shared() {
    static DiagnosticLog* const instance = [] {
        DiagnosticLogOptions options;
        {
            std::lock_guard lock(sharedConfigMutex);
            sharedCreated = true;
            options.process = sharedProcess;
        }
        // Never destroyed: records may come from other threads until exit.
        auto* log = new DiagnosticLog(Bundle::main().stringForInfoKey("HalvoVpnDiagnosticPublicKey"), defaultFolder(),
                                      std::move(options));
        log->isShared_ = true;
        return log;
    }();
    return *instance;
}

bool DiagnosticLog::configureShared(DiagnosticProcess process) {
    std::lock_guard lock(sharedConfigMutex);
    if (sharedCreated) return false;
    sharedProcess = process;
    return true;
}

void DiagnosticLog::setObserverForTesting(Observer newObserver) {
    std::lock_guard lock(observerMutex);
    observer = newObserver ? std::make_shared<const Observer>(std::move(newObserver)) : nullptr;
    observerSet.store(observer != nullptr, std::memory_order_release);
}

double DiagnosticLog::now() const { return wallClock_ ? wallClock_() : systemWallClock(); }

void DiagnosticLog::record(DiagnosticEvent event, std::optional<std::int64_t> code,
                           const DiagnosticMetrics& metrics) noexcept {
    if (isShared_ && observerSet.load(std::memory_order_acquire)) {
        std::shared_ptr<const Observer> current;
        {
            std::lock_guard lock(observerMutex);
            current = observer;
        }
        try {
            if (current) (*current)(event, code, metrics);
        } catch (...) {
        }
    }
    // Both fields are fixed at construction, so they are read without the lock.
    if (!recipient_ || !folder_) return;
    std::lock_guard lock(mutex_);
    bool written = false;
    try {
        written = recordLocked(event, code, metrics);
    } catch (...) {
        written = false;  // allocation failure: handled like any other write failure
    }
    if (!written) failLocked();
}

bool DiagnosticLog::recordLocked(DiagnosticEvent event, std::optional<std::int64_t> code,
                                 const DiagnosticMetrics& metrics) {
    if (segment_ && segment_->bytes >= segmentLimit_) {
        const int closeError = segment_->file.close();
        segment_.reset();
        if (closeError != 0) return false;
    }
    if (!segment_) {
        segment_ = newSegment(*recipient_, *folder_);
        if (!segment_) return false;
    }
    const auto timestampMs = static_cast<std::int64_t>(now() * 1000.0);

    // The JSON goes straight where its ciphertext belongs, after the nonce;
    // the buffer only ever grows, so a record costs no allocation.
    const std::string_view processName = diagnosticProcessName(process_);
    const DiagnosticMetrics* const givenMetrics = metrics.empty() ? nullptr : &metrics;
    const std::size_t bound =
        AesGcmSealer::kOverhead + diagnosticRecordJsonBound(processName, event, givenMetrics);
    if (sealed_.size() < bound) sealed_.resize(bound);
    auto* const json = reinterpret_cast<char*>(sealed_.data() + AesGcmSealer::kNonceSize);
    const auto jsonSize = static_cast<std::size_t>(
        writeDiagnosticRecordJson(json, timestampMs, processName, event, code, givenMetrics) - json);
    const std::span combined(sealed_.data(), jsonSize + AesGcmSealer::kOverhead);

    segment_->envelope.associatedData(segment_->sequence, associatedData_);
    if (!segment_->sealer.sealCombined(combined.subspan(AesGcmSealer::kNonceSize, jsonSize), associatedData_, combined))
        return false;
    line_.clear();
    base64EncodeAppend(combined, line_);
    line_ += '\n';
    if (!writeAll(segment_->file.get(), line_)) return false;
    segment_->sequence += 1;
    segment_->bytes += static_cast<std::int64_t>(line_.size());
    return true;
}

void DiagnosticLog::failLocked() noexcept {
    if (segment_) {
        if (segment_->sequence == 0) {
            // No record made it into the new file: drop it rather than leave
            // a header-only file that counts against retention.
            (void)::unlinkat(segment_->folder.get(), segment_->name.c_str(), 0);
        } else {
            // Cut a partly written line so the file stays readable.
            while (::ftruncate(segment_->file.get(), segment_->bytes) != 0 && errno == EINTR) {
            }
        }
        (void)segment_->file.close();
        segment_.reset();
    }
    try {
        systemLog_.error(kDiagnosticsWriteFailedMessage);
    } catch (...) {
    }
}

std::unique_ptr<DiagnosticLog::Segment> DiagnosticLog::newSegment(const X25519PublicKey& recipient,
                                                                  const std::filesystem::path& folder) {
    if (!makeFolder(folder)) return nullptr;
    // Everything below happens relative to this descriptor: a log folder that
    // was replaced by a link to another folder is refused, so nothing is
    // written or deleted outside the folder we made.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return nullptr;
    auto envelope = DiagnosticEnvelope::create(recipient);
    if (!envelope) return nullptr;
    const std::string uuid = makeUuidString();
    const auto seconds = static_cast<std::int64_t>(now());
    const std::string name = std::string(kFilePrefix) + std::to_string(seconds) + "-" + uuid + "." +
                             std::string(kFileExtension);

    UniqueFd file(
        ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600));
    if (!file) return nullptr;
    std::string headerLine(reinterpret_cast<const char*>(envelope->header().data()), envelope->header().size());
    headerLine += '\n';
    auto sealer = AesGcmSealer::withKey(envelope->key());
    // Mode 0600 exactly, whatever the umask.
    const bool ready = sealer && ::fchmod(file.get(), 0600) == 0 && writeAll(file.get(), headerLine);
    const off_t end = ready ? ::lseek(file.get(), 0, SEEK_END) : -1;
    if (end < 0) {
        (void)::unlinkat(dir.get(), name.c_str(), 0);
        return nullptr;
    }
    pruneOldFiles(dir.get(), name);
    return std::make_unique<Segment>(std::move(dir), std::move(file), name, std::move(*envelope), std::move(*sealer),
                                     static_cast<std::int64_t>(end));
}

}  // namespace halvo
