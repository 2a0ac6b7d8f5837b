/*
 * Tests the encrypted diagnostic log. A DiagnosticLog built from a base64 public key, a folder and
 * options turns each record call into an encrypted line in an .hvlog file, and
 * DiagnosticReader::decrypt opens the file again with the recipient's private key. The fixture
 * gives each log a temporary folder, a clock that steps one second per reading and a sink that
 * keeps system-log lines. This lets the tests check folder and file modes, file names, rotation at
 * the size limit, retention of eight files, link refusal, descriptor flags, thread safety and how
 * failures are reported. Write failures and the process-wide shared log are tested in forked
 * children.
 */
#include "VpnCore/Diagnostics/DiagnosticLog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Bundle.h"
#include "VpnCore/Diagnostics/DiagnosticReader.h"
#include "VpnCore/Diagnostics/tests/DiagnosticTestSupport.h"

namespace halvo {
namespace {

using namespace halvo::testing;
namespace fs = std::filesystem;

// The size of the header line: the 51 characters checked in FirstRecordCreatesPrivateFolderAndFile
// plus its line break. The rotation and failure limits below are counted from it.
constexpr std::int64_t kHeaderLineSize = 52;

// Keeps only the permission and special bits; returns 0 when stat fails, so a missing path fails
// any mode check.
mode_t modeOf(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class DiagnosticLogTest : public ::testing::Test {
protected:
    TempDir dir;
    // Two levels below the temporary folder, so the tests can check that the log also creates the
    // HalvoVPN parent and sets its mode.
    fs::path folder = dir.path() / "HalvoVPN" / "Diagnostics";
    Recipient recipient;
    std::shared_ptr<RecordingSystemLogSink> sink = std::make_shared<RecordingSystemLogSink>();
    // In a fresh log the first reading, 1,700,000,001, names the file, and the second,
    // 1,700,000,002, stamps the first record as 1700000002000 ms.
    double clock = 1'700'000'000.0;  // one second per reading keeps file names in creation order

    // The default of 4,194,304 bytes is far more than the few records most tests write, so they
    // stay in one file.
    DiagnosticLogOptions options(std::int64_t segmentLimit = 4'194'304) {
        DiagnosticLogOptions o;
        o.bundleIdentifier = "com.example.HalvoVPNMac";
        o.segmentLimit = segmentLimit;
        o.systemLogSink = sink;
        // Captures this, so every log made from these options advances the one fixture clock.
        o.wallClock = [this] { return clock += 1.0; };
        return o;
    }
    std::unique_ptr<DiagnosticLog> makeLog(std::int64_t segmentLimit = 4'194'304) {
        return std::make_unique<DiagnosticLog>(recipient.publicKeyText(), folder, options(segmentLimit));
    }

    // Decrypts the whole file and parses each plaintext line as a record. Failures are reported
    // without stopping the test, and the records that did parse are returned.
    std::vector<DiagnosticRecord> readRecords(const fs::path& file) {
        const std::string content = readFile(file);
        auto plain = DiagnosticReader::decrypt(bytesOf(content), recipient.privateKey);
        EXPECT_TRUE(plain) << file;
        std::vector<DiagnosticRecord> records;
        if (!plain) return records;
        for (const auto& line : linesOf(textOf(*plain))) {
            auto record = DiagnosticRecord::fromJson(line);
            EXPECT_TRUE(record) << line;
            if (record) records.push_back(*record);
        }
        return records;
    }
    std::vector<std::int64_t> codesIn(const fs::path& file) {
        std::vector<std::int64_t> codes;
        // -1 stands for a record with no code.
        for (const auto& r : readRecords(file)) codes.push_back(r.code.value_or(-1));
        return codes;
    }
    // The length of a "vpnStatus" record line: the same for every one-digit
    // code while the timestamps keep their number of digits.
    std::int64_t lineLength() {
        TempDir other;
        DiagnosticLog probe(recipient.publicKeyText(), other.path(), options());
        probe.record(DiagnosticEvent::vpnStatus, 0);
        const auto files = logFiles(other.path());
        return static_cast<std::int64_t>(fs::file_size(files.at(0))) - kHeaderLineSize;
    }
};

TEST_F(DiagnosticLogTest, UnusableKeyOrFolderDisablesLogging) {
    const std::string good = recipient.publicKeyText();
    // A good key must decode to exactly 32 bytes with nothing around it. A line break, a leading
    // space, a 40-character prefix, 31 or 33 bytes, or no folder each leave logging off.
    const std::pair<std::optional<std::string>, std::optional<fs::path>> cases[] = {
        {std::nullopt, folder},
        {"", folder},
        {"not base64!", folder},
        {good + "\n", folder},
        {" " + good, folder},
        {good.substr(0, 40), folder},
        {base64Encode(std::vector<std::uint8_t>(31, 1)), folder},
        {base64Encode(std::vector<std::uint8_t>(33, 1)), folder},
        {good, std::nullopt},
    };
    for (const auto& [key, where] : cases) {
        DiagnosticLog log(key, where, options());
        EXPECT_FALSE(log.isEnabled()) << key.value_or("(none)");
        // A thousand records on a disabled log must create nothing and report nothing, checked
        // just after the loop.
        for (int i = 0; i < 1000; ++i) log.record(DiagnosticEvent::vpnStatus, i);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "HalvoVPN"));
    EXPECT_EQ(sink->count(), 0u);
    // The same good key with the folder does enable logging, so each case above fails for its own
    // reason.
    EXPECT_TRUE(DiagnosticLog(good, folder, options()).isEnabled());
}

TEST_F(DiagnosticLogTest, FirstRecordCreatesPrivateFolderAndFile) {
    const mode_t previous = ::umask(0277);  // would strip the owner's write and search bits
    auto log = makeLog();
    log->record(DiagnosticEvent::appStarted);
    ::umask(previous);

    // With umask 0277, folders created with a requested mode would lose the owner's write and
    // search bits. Getting 0700 and 0600 here means the log sets the modes itself after creating
    // them.
    EXPECT_EQ(modeOf(dir.path() / "HalvoVPN"), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    const auto files = logFiles(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(modeOf(files[0]), 0600u);
    // HalvoVPN-<seconds>-<upper-case UUID>.hvlog
    const std::string name = files[0].filename().string();
    const std::string prefix = "HalvoVPN-1700000001-";
    // The prefix, a 36-character UUID, and ".hvlog", which is 6 characters.
    ASSERT_EQ(name.size(), prefix.size() + 36 + 6) << name;
    EXPECT_TRUE(name.starts_with(prefix) && name.ends_with(".hvlog")) << name;
    const std::string uuid = name.substr(prefix.size(), 36);
    EXPECT_EQ(uuid.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << name;
    // Index 14 holds the version digit of a canonical UUID, and '4' marks a random UUID.
    EXPECT_EQ(uuid[14], '4') << name;

    const auto lines = linesOf(readFile(files[0]));
    // The header line plus one encrypted record line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 51u);
    EXPECT_TRUE(lines[0].starts_with("HVLOG1 "));

    const auto plain = DiagnosticReader::decrypt(bytesOf(readFile(files[0])), recipient.privateKey);
    ASSERT_TRUE(plain);
    const auto json = nlohmann::json::parse(textOf(*plain));
    // The default identifier lacks the ".Tunnel" suffix, so the process is "app". Absent code and
    // metrics are left out of the JSON entirely.
    EXPECT_EQ(json, nlohmann::json::parse(R"({"timestampMs":1700000002000,"process":"app","event":"appStarted"})"));
    EXPECT_EQ(sink->count(), 0u);
}

TEST_F(DiagnosticLogTest, ExistingFolderIsAcceptedUnchanged) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    makeLog()->record(DiagnosticEvent::appStarted);
    // A folder that already exists keeps its 0755 mode: modes are set only on folders the log
    // creates.
    EXPECT_EQ(modeOf(folder), 0755u);
    EXPECT_EQ(logFiles(folder).size(), 1u);
}

TEST_F(DiagnosticLogTest, ProcessNameFollowsBundleIdentifier) {
    // Only an identifier ending in exactly ".Tunnel", with matching case and the dot, maps to
    // packetTunnel. "Tunnel" alone, ".tunnel", or ".Tunnel" in the middle all give app.
    const std::pair<std::optional<std::string_view>, DiagnosticProcess> cases[] = {
        {"com.example.HalvoVPNMac.Tunnel", DiagnosticProcess::packetTunnel},
        {".Tunnel", DiagnosticProcess::packetTunnel},
        {"com.example.HalvoVPNMac.tunnel", DiagnosticProcess::app},
        {"com.example.Tunnel.app", DiagnosticProcess::app},
        {"Tunnel", DiagnosticProcess::app},
        {std::nullopt, DiagnosticProcess::app},
    };
    for (const auto& [identifier, expected] : cases)
        EXPECT_EQ(diagnosticProcessForBundleIdentifier(identifier), expected) << identifier.value_or("(none)");

    auto o = options();
    o.bundleIdentifier = "com.example.HalvoVPNMac.Tunnel";
    DiagnosticLog log(recipient.publicKeyText(), folder, o);
    log.record(DiagnosticEvent::providerStarted);
    const auto records = readRecords(logFiles(folder).at(0));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].process, "packetTunnel");
}

TEST_F(DiagnosticLogTest, RecordsAppendInOrderWithCodesAndMetrics) {
    auto log = makeLog();
    log->record(DiagnosticEvent::appStarted);
    log->record(DiagnosticEvent::connectResult, 0);
    log->record(DiagnosticEvent::adapterTraffic, std::nullopt, {{"zeta", 5}, {"alpha", -1}});
    log->record(DiagnosticEvent::adapterError, 42, {{"fatal", 1}});
    // An empty metrics list reads back as absent metrics, while appendDiagnosticRecordJson given
    // an empty list writes {}.
    log->record(DiagnosticEvent::adapterTraffic, std::nullopt, {});
    const auto files = logFiles(folder);
    ASSERT_EQ(files.size(), 1u);
    const std::vector<DiagnosticRecord> expected = {
        {1700000002000, "app", DiagnosticEvent::appStarted, std::nullopt, std::nullopt},
        {1700000003000, "app", DiagnosticEvent::connectResult, 0, std::nullopt},
        {1700000004000, "app", DiagnosticEvent::adapterTraffic, std::nullopt, DiagnosticMetrics{{"zeta", 5}, {"alpha", -1}}},
        {1700000005000, "app", DiagnosticEvent::adapterError, 42, DiagnosticMetrics{{"fatal", 1}}},
        {1700000006000, "app", DiagnosticEvent::adapterTraffic, std::nullopt, std::nullopt},
    };
    EXPECT_EQ(readRecords(files[0]), expected);
}

TEST_F(DiagnosticLogTest, TimestampIsTruncatedMilliseconds) {
    auto o = options();
    // The first reading names the file HalvoVPN-1700000000-. The second is 1,700,000,000,001.9 ms,
    // which truncates to 1700000000001. The third is -1.5 ms, which becomes -1.
    const double readings[] = {1'700'000'000.9, 1'700'000'000.0019, -0.0015};
    int next = 0;
    // Readings after the third repeat -0.0015.
    o.wallClock = [&] { return readings[std::min(next++, 2)]; };
    DiagnosticLog log(recipient.publicKeyText(), folder, o);
    log.record(DiagnosticEvent::appStarted);
    log.record(DiagnosticEvent::appStarted);
    const auto records = readRecords(logFiles(folder).at(0));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].timestampMs, 1700000000001);
    EXPECT_EQ(records[1].timestampMs, -1);  // toward zero, not down
    EXPECT_TRUE(logFiles(folder).at(0).filename().string().starts_with("HalvoVPN-1700000000-"));
}

TEST_F(DiagnosticLogTest, RotatesOnceTheLimitIsReached) {
    const std::int64_t line = lineLength();
    // {limit, files after three records, records per file}
    struct Case {
        std::int64_t limit;
        std::vector<std::vector<std::int64_t>> codesPerFile;
    };
    // A file is full once its size reaches the limit, checked after each write. The next record
    // then opens a new file, which always takes at least its first record.
    const Case cases[] = {
        {kHeaderLineSize + 2 * line + 1, {{1, 2, 3}}},        // one byte short of the limit after two
        {kHeaderLineSize + 2 * line, {{1, 2}, {3}}},          // exactly at the limit after two
        {kHeaderLineSize + line, {{1}, {2}, {3}}},            // every file full after one record
        {1, {{1}, {2}, {3}}},                                 // a new file still takes its first record
    };
    for (const auto& c : cases) {
        // Each case starts from an empty folder, so the files of earlier cases do not count.
        fs::remove_all(folder);
        auto log = makeLog(c.limit);
        // Codes 1 to 3 are all one digit, so every line has the length lineLength measured.
        for (std::int64_t code = 1; code <= 3; ++code) log->record(DiagnosticEvent::vpnStatus, code);
        const auto files = logFiles(folder);
        ASSERT_EQ(files.size(), c.codesPerFile.size()) << "limit " << c.limit;
        for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(codesIn(files[i]), c.codesPerFile[i]) << c.limit;
    }
    EXPECT_EQ(sink->count(), 0u);
}

TEST_F(DiagnosticLogTest, RetentionKeepsNewestLogFilesAndIgnoresDecoys) {
    fs::create_directories(folder);
    std::vector<std::string> old;
    // Ten old logs stamped 1600000000 to 1600000009 sort before the new file. Ten plus the new one
    // make eleven, and keeping eight removes the three oldest, 0 to 2.
    for (int i = 0; i < 10; ++i) {
        old.push_back("HalvoVPN-160000000" + std::to_string(i) + "-0B5F6C3E-9A1D-4E27-8C40-2F1B7D9A3E6" +
                      std::to_string(i) + ".hvlog");
        writeFile(folder / old.back(), "old");
    }
    const fs::path outside = dir.path() / "outside.hvlog";
    writeFile(outside, "keep me");
    // Each decoy breaks the name pattern (extension, prefix, a leading dot, a trailing .bak) or is
    // not a regular file (a folder, a symbolic link). None may be deleted, and the link's target
    // must stay untouched.
    const std::vector<std::string> decoys = {"HalvoVPN-1000000000-x.txt", "other-1000000000.hvlog",
                                             ".HalvoVPN-1000000000.hvlog", "HalvoVPN-1000000000.hvlog.bak",
                                             "HalvoVPN-0000000001-dir.hvlog", "HalvoVPN-0000000002-link.hvlog"};
    for (std::size_t i = 0; i < 4; ++i) writeFile(folder / decoys[i], "decoy");
    fs::create_directory(folder / decoys[4]);
    writeFile(folder / decoys[4] / "inside", "x");
    fs::create_symlink(outside, folder / decoys[5]);

    makeLog()->record(DiagnosticEvent::appStarted);

    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(folder / old[i])) << old[i];
    for (int i = 3; i < 10; ++i) EXPECT_TRUE(fs::exists(folder / old[i])) << old[i];
    for (const auto& d : decoys) EXPECT_TRUE(fs::exists(fs::symlink_status(folder / d))) << d;
    EXPECT_TRUE(fs::exists(folder / decoys[4] / "inside"));
    EXPECT_EQ(readFile(outside), "keep me");
    std::size_t kept = 0;
    for (const auto& f : logFiles(folder))
        if (f.filename().string().starts_with("HalvoVPN-1600") || f.filename().string().starts_with("HalvoVPN-1700"))
            ++kept;
    EXPECT_EQ(kept, 8u);  // seven old ones and the new one
}

TEST_F(DiagnosticLogTest, AFolderReplacedByALinkIsNeitherWrittenNorPruned) {
    // HalvoVPN/Diagnostics links to a folder of someone else's log files.
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::vector<std::string> theirs;
    for (int i = 0; i < 10; ++i) {
        theirs.push_back("HalvoVPN-160000000" + std::to_string(i) + "-0B5F6C3E-9A1D-4E27-8C40-2F1B7D9A3E6" +
                         std::to_string(i) + ".hvlog");
        writeFile(elsewhere / theirs.back(), "theirs");
    }
    fs::create_directories(folder.parent_path());
    // Diagnostics is now a symbolic link to another folder.
    fs::create_directory_symlink(elsewhere, folder);

    auto log = makeLog();
    log->record(DiagnosticEvent::appStarted);
    log->record(DiagnosticEvent::vpnStatus, 1);

    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(elsewhere)) ++entries;
    // The log must neither create nor prune files through the link. It writes nothing there and
    // reports the failure to the system log instead.
    EXPECT_EQ(entries, theirs.size()) << "a file was created or deleted through the link";
    for (const auto& name : theirs) EXPECT_EQ(readFile(elsewhere / name), "theirs") << name;
    ASSERT_GE(sink->count(), 1u);
    EXPECT_EQ(sink->entries().front().message, kDiagnosticsWriteFailedMessage);
}

TEST_F(DiagnosticLogTest, RetentionAcrossRotationsKeepsEight) {
    auto log = makeLog(1);
    // A limit of 1 puts each record in its own file. Codes wrap with i % 10, so records 10 and 11
    // read 0 and 1.
    for (int i = 0; i < 12; ++i) log->record(DiagnosticEvent::vpnStatus, i % 10);
    const auto files = logFiles(folder);
    ASSERT_EQ(files.size(), 8u);
    // The survivors are the eight newest: records 4 to 11.
    std::vector<std::int64_t> codes;
    for (const auto& f : files)
        for (auto c : codesIn(f)) codes.push_back(c);
    EXPECT_EQ(codes, (std::vector<std::int64_t>{4, 5, 6, 7, 8, 9, 0, 1}));
}

// After five rotations only the current file's descriptor is still open in this process, and it
// carries FD_CLOEXEC, so programs started by exec do not inherit it. The check reads
// /proc/self/fd.
TEST_F(DiagnosticLogTest, DescriptorsAreCloseOnExecAndClosedAtRotation) {
    auto log = makeLog(1);
    for (int i = 0; i < 5; ++i) log->record(DiagnosticEvent::vpnStatus, i);
    int open = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = fs::read_symlink(entry.path(), ec);
        if (ec || target.extension() != ".hvlog") continue;
        ++open;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    }
    EXPECT_EQ(open, 1);
}

TEST_F(DiagnosticLogTest, FolderThatCannotBeCreatedLogsEachFailure) {
    writeFile(dir.path() / "file", "x");
    // The folder's parent is a regular file, so creating the folder fails on every record.
    DiagnosticLog log(recipient.publicKeyText(), dir.path() / "file" / "Diagnostics", options());
    for (int i = 0; i < 3; ++i) log.record(DiagnosticEvent::appStarted);
    const SystemLogEntry expected{SystemLogLevel::error, "com.halvovpn.HalvoVPN", "diagnostics",
                                  "Could not write encrypted diagnostics"};
    // Each failing call writes one error line, at error level with a fixed subsystem and category,
    // not one line for the whole run.
    EXPECT_EQ(sink->entries(), std::vector<SystemLogEntry>(3, expected));
}

TEST_F(DiagnosticLogTest, ConcurrentRecordsNeverInterleave) {
    auto log = makeLog();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 50; ++i) log->record(DiagnosticEvent::adapterEvent, t);
        });
    for (auto& t : threads) t.join();
    const auto files = logFiles(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readRecords(files[0]).size(), 200u);  // every index authenticates in file order
}

// Write failures are provoked in a child process with a small file-size
// limit (SIGXFSZ ignored, so writes fail with EFBIG after a short write).
// The child's exit status is the number of system-log lines it wrote.
class DiagnosticLogWriteFailureTest : public DiagnosticLogTest {
protected:
    // Forks. The child writes code 1 with no size limit, lowers RLIMIT_FSIZE, makes failingRecords
    // calls with code 2, restores the limit and, if asked, writes code 3. Exit codes 100 and 101
    // mark a failed setrlimit. The parent returns the child's exit status, or -1 if the child did
    // not exit normally.
    int runChild(rlim_t fileSizeLimit, int failingRecords, bool recoverAfterwards) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            auto log = makeLog();
            log->record(DiagnosticEvent::vpnStatus, 1);  // before the limit: always written
            rlimit limit{fileSizeLimit, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(100);
            for (int i = 0; i < failingRecords; ++i) log->record(DiagnosticEvent::vpnStatus, 2);
            limit.rlim_cur = RLIM_INFINITY;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(101);
            if (recoverAfterwards) log->record(DiagnosticEvent::vpnStatus, 3);
            ::_exit(static_cast<int>(sink->count()));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(DiagnosticLogWriteFailureTest, TornLineIsCutAndNextRecordStartsNewFile) {
    const std::int64_t line = lineLength();
    // Room for the first record and half of the second.
    EXPECT_EQ(runChild(static_cast<rlim_t>(kHeaderLineSize + line + line / 2), 1, true), 1);
    const auto files = logFiles(folder);
    ASSERT_EQ(files.size(), 2u);
    // The torn half-line is cut off, leaving the header and code 1's line, and code 3 goes to a
    // new file.
    EXPECT_EQ(fs::file_size(files[0]), static_cast<std::uintmax_t>(kHeaderLineSize + line));
    EXPECT_EQ(codesIn(files[0]), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(codesIn(files[1]), (std::vector<std::int64_t>{3}));
}

TEST_F(DiagnosticLogWriteFailureTest, PersistentFailureLeavesNoHeaderOnlyFiles) {
    const std::int64_t line = lineLength();
    struct Case {
        const char* name;
        // The child's file-size limit. The header plus half a line admits a header but not a
        // record; 20 bytes is less than the 52-byte header, so not even a header fits.
        rlim_t limit;
        // Files expected at the end, old ones included.
        std::size_t filesLeft;
    };
    // Opening the child's first file prunes the eight old logs to seven.
    const Case cases[] = {
        // Every new file takes its header but not its first record; opening
        // the first of them prunes once more, to the child's file and six
        // old ones. Nothing more goes after that.
        {"first record fails", static_cast<rlim_t>(kHeaderLineSize + line / 2), 7},
        // A new file cannot even take its header, so retention never runs again.
        {"header fails", 20, 8},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        // Eight older logs that sort below the child's files.
        for (int i = 0; i < 8; ++i)
            writeFile(folder / ("HalvoVPN-160000000" + std::to_string(i) + "-OLD.hvlog"), "old");
        // The child's first record goes in before the limit; the next ten
        // calls fail (the first in that file, the others each in a new file).
        // Were header-only files left behind, nine of them would push the
        // child's real log out of retention.
        EXPECT_EQ(runChild(c.limit, 10, false), 10) << c.name;
        const auto files = logFiles(folder);
        EXPECT_EQ(files.size(), c.filesLeft) << c.name;
        std::size_t childFiles = 0;
        for (const auto& f : files) {
            // Skips the eight seeded old logs, so only the child's files are counted.
            if (f.filename().string().starts_with("HalvoVPN-160000000")) continue;
            ++childFiles;
            EXPECT_EQ(codesIn(f), (std::vector<std::int64_t>{1})) << c.name;
        }
        // Exactly one child file remains, holding only code 1, so every file opened after a
        // failure was removed.
        EXPECT_EQ(childFiles, 1u) << c.name;
    }
}

// The shared log is made once per process, so this runs in a child: it
// takes its key from the main bundle, its folder from the application-data
// folder, and its process name from configureShared().
TEST(DiagnosticLogShared, ConfiguredBeforeFirstUse) {
    TempDir dir;
    Recipient recipient;
    fs::create_directories(dir.path() / "bundle");
    // The test bundle's Info.json supplies the bundle identifier and the public key that the
    // shared log reads.
    writeFile(dir.path() / "bundle" / "Info.json",
              nlohmann::json{{"CFBundleIdentifier", "com.example.HalvoVPNMac"},
                             {"HalvoVpnDiagnosticPublicKey", recipient.publicKeyText()}}
                  .dump());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
        Bundle::setMainForTesting(dir.path() / "bundle");
        // configureShared succeeds before first use and is refused after it. The process name set
        // first, packetTunnel, remains.
        const bool early = DiagnosticLog::configureShared(DiagnosticProcess::packetTunnel);
        DiagnosticLog::shared().record(DiagnosticEvent::providerStarted);
        const bool late = DiagnosticLog::configureShared(DiagnosticProcess::app);
        ::_exit(early && !late && DiagnosticLog::shared().process() == DiagnosticProcess::packetTunnel ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The file lands in HalvoVPN/Diagnostics under the XDG_DATA_HOME set in the child.
    const auto files = logFiles(dir.path() / "data" / "HalvoVPN" / "Diagnostics");
    ASSERT_EQ(files.size(), 1u);
    auto plain = DiagnosticReader::decrypt(bytesOf(readFile(files[0])), recipient.privateKey);
    ASSERT_TRUE(plain);
    auto record = DiagnosticRecord::fromJson(linesOf(textOf(*plain)).at(0));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->process, "packetTunnel");
    EXPECT_EQ(record->event, DiagnosticEvent::providerStarted);
}

TEST(DiagnosticLogShared, ObserverSeesEveryRecordEvenWhenDisabled) {
    TempDir emptyBundle;
    // An empty bundle gives the shared log no key, so it is disabled, yet the observer still gets
    // each call's event, code and metrics.
    Bundle::setMainForTesting(emptyBundle.path());
    std::vector<std::tuple<DiagnosticEvent, std::optional<std::int64_t>, DiagnosticMetrics>> seen;
    DiagnosticLog::setObserverForTesting(
        [&](DiagnosticEvent event, std::optional<std::int64_t> code, const DiagnosticMetrics& metrics) {
            seen.emplace_back(event, code, metrics);
        });
    DiagnosticLog::shared().record(DiagnosticEvent::connectRequested);
    DiagnosticLog::shared().record(DiagnosticEvent::connectResult, 1);
    DiagnosticLog::shared().record(DiagnosticEvent::adapterError, 5, {{"fatal", 1}});
    // After the observer is cleared, appStarted is not seen, so only three calls are recorded.
    DiagnosticLog::setObserverForTesting(nullptr);
    DiagnosticLog::shared().record(DiagnosticEvent::appStarted);
    // Resets the main bundle so later tests in this process see the normal one.
    Bundle::setMainForTesting(std::nullopt);

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_tuple(DiagnosticEvent::connectRequested, std::optional<std::int64_t>(), DiagnosticMetrics{}));
    EXPECT_EQ(seen[1], std::make_tuple(DiagnosticEvent::connectResult, std::optional<std::int64_t>(1), DiagnosticMetrics{}));
    EXPECT_EQ(seen[2], std::make_tuple(DiagnosticEvent::adapterError, std::optional<std::int64_t>(5),
                                       DiagnosticMetrics{{"fatal", 1}}));
}

}  // namespace
}  // namespace halvo
