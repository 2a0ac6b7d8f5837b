// DiagnosticLog::record (JSON, AES-256-GCM, base64, one write) against
// writing a line of the same length unencrypted to a file with one write,
// both on the same file system in the same run. Both sides rotate at
// 4,194,304 bytes. The ratio record / plain is reported at the end two ways:
// from the separate benchmarks, and paired, where both take turns inside one
// benchmark and the median ratio of the turns is taken. On a shared host
// whose speed drifts the paired figure is the one to trust: each pair is
// measured in one state of the machine.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "Platform/Crypto/AesGcmSealer.h"
#include "Platform/Crypto/SecureRandom.h"
#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/UniqueFd.h"
#include "VpnCore/Diagnostics/DiagnosticEnvelope.h"
#include "VpnCore/Diagnostics/DiagnosticLog.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSegmentLimit = 4'194'304;

struct Workload {
    const char* name;
    DiagnosticEvent event;
    std::optional<std::int64_t> code;
    DiagnosticMetrics metrics;
};

// A short event as most callers record it, and the largest one: the
// per-tick traffic event with eleven counters.
const Workload kWorkloads[] = {
    {"code", DiagnosticEvent::connectResult, 1, {}},
    {"elevenMetrics",
     DiagnosticEvent::adapterTraffic,
     std::nullopt,
     {{"bytesIn", 123456789},
      {"bytesOut", 98765432},
      {"packetsIn", 123456},
      {"packetsOut", 98765},
      {"errorsIn", 0},
      {"errorsOut", 0},
      {"tunBytesIn", 123000000},
      {"tunBytesOut", 98000000},
      {"tunPacketsIn", 120000},
      {"tunPacketsOut", 97000},
      {"lastPacketAgeMs", 250}}},
};

class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "halvo-diag-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string recipientKeyText() {
    static const std::string text = [] {
        auto key = X25519PrivateKey::generate();
        return base64Encode(key->publicKey().rawRepresentation());
    }();
    return text;
}

// The length of the record line the writer produces for `w`.
std::size_t recordLineLength(const Workload& w) {
    Scratch scratch;
    {
        DiagnosticLog log(recipientKeyText(), scratch.path(), DiagnosticLogOptions{});
        log.record(w.event, w.code, w.metrics);
    }
    for (const auto& entry : fs::directory_iterator(scratch.path())) return fs::file_size(entry.path()) - 52;
    std::abort();
}

// The baseline: an unencrypted line of the record's length, appended with
// one write, the file emptied at the segment limit.
class PlainWriter {
public:
    PlainWriter(const Workload& w, const fs::path& folder)
        : line_(std::string(recordLineLength(w) - 1, 'x') + "\n"),
          fd_(::open((folder / "plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
    bool write() {
        if (bytes_ >= kSegmentLimit) {
            if (::ftruncate(fd_.get(), 0) != 0) return false;
            bytes_ = 0;
        }
        bytes_ += static_cast<std::int64_t>(line_.size());
        return ::write(fd_.get(), line_.data(), line_.size()) == static_cast<ssize_t>(line_.size());
    }
    std::size_t lineSize() const { return line_.size(); }

private:
    std::string line_;
    UniqueFd fd_;
    std::int64_t bytes_ = 0;
};

void BM_PlainWrite(benchmark::State& state) {
    const Workload& w = kWorkloads[state.range(0)];
    Scratch scratch;
    PlainWriter plain(w, scratch.path());
    for (auto _ : state)
        if (!plain.write()) state.SkipWithError("write failed");
    state.counters["lineBytes"] = static_cast<double>(plain.lineSize());
}

void BM_Record(benchmark::State& state) {
    const Workload& w = kWorkloads[state.range(0)];
    Scratch scratch;
    auto sink = std::make_shared<RecordingSystemLogSink>();
    DiagnosticLogOptions options;
    options.systemLogSink = sink;
    DiagnosticLog log(recipientKeyText(), scratch.path(), options);
    for (auto _ : state) log.record(w.event, w.code, w.metrics);
    if (sink->count() != 0) state.SkipWithError("the writer reported failures");
    state.counters["lineBytes"] = static_cast<double>(recordLineLength(w));
}

// Records and plain writes in turns of kTurn calls each, which one goes first
// swapped every iteration; reports the median ratio of the turns.
void BM_PairedTurns(benchmark::State& state) {
    constexpr int kTurn = 2000;
    using Clock = std::chrono::steady_clock;
    const Workload& w = kWorkloads[state.range(0)];
    Scratch scratch;
    auto sink = std::make_shared<RecordingSystemLogSink>();
    DiagnosticLogOptions options;
    options.systemLogSink = sink;
    DiagnosticLog log(recipientKeyText(), scratch.path() / "log", options);
    PlainWriter plain(w, scratch.path());
    bool failed = false;
    auto secondsOf = [](auto&& turn) {
        const auto start = Clock::now();
        for (int i = 0; i < kTurn; ++i) turn();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    auto recordTurn = [&] { log.record(w.event, w.code, w.metrics); };
    auto plainTurn = [&] { failed |= !plain.write(); };
    std::vector<double> ratios;
    double recordSeconds = 0, plainSeconds = 0;
    for (auto _ : state) {
        double r = 0, p = 0;
        if (ratios.size() % 2 == 0) {
            r = secondsOf(recordTurn);
            p = secondsOf(plainTurn);
        } else {
            p = secondsOf(plainTurn);
            r = secondsOf(recordTurn);
        }
        recordSeconds += r;
        plainSeconds += p;
        ratios.push_back(r / p);
        state.SetIterationTime(r + p);
    }
    if (failed || sink->count() != 0) state.SkipWithError("a write failed");
    std::sort(ratios.begin(), ratios.end());
    const double calls = static_cast<double>(state.iterations()) * kTurn;
    state.counters["record_ns"] = recordSeconds / calls * 1e9;
    state.counters["plain_ns"] = plainSeconds / calls * 1e9;
    state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

// The CPU part of a record alone (JSON, AES-256-GCM under a fresh nonce,
// base64), the way the writer does it, without the file: shows how much of
// the difference is work and how much is that work running cold between two
// system calls.
void BM_SealOnly(benchmark::State& state) {
    const Workload& w = kWorkloads[state.range(0)];
    const DiagnosticMetrics* metrics = w.metrics.empty() ? nullptr : &w.metrics;
    auto envelope = DiagnosticEnvelope::create(X25519PrivateKey::generate()->publicKey());
    auto sealer = AesGcmSealer::withKey(envelope->key());
    std::vector<std::uint8_t> sealed(AesGcmSealer::kOverhead + diagnosticRecordJsonBound("app", w.event, metrics));
    std::vector<std::uint8_t> aad;
    std::string line;
    std::int64_t index = 0;
    for (auto _ : state) {
        auto* json = reinterpret_cast<char*>(sealed.data() + AesGcmSealer::kNonceSize);
        const auto size = static_cast<std::size_t>(
            writeDiagnosticRecordJson(json, 1'700'000'000'123, "app", w.event, w.code, metrics) - json);
        const std::span combined(sealed.data(), size + AesGcmSealer::kOverhead);
        envelope->associatedData(index++, aad);
        if (!sealer->sealCombined(combined.subspan(AesGcmSealer::kNonceSize, size), aad, combined))
            state.SkipWithError("seal failed");
        line.clear();
        base64EncodeAppend(combined, line);
        line += '\n';
        benchmark::DoNotOptimize(line.data());
    }
}

// One record's nonce alone, drawn from the random source as the sealer does.
void BM_NonceOnly(benchmark::State& state) {
    std::array<std::uint8_t, AesGcmSealer::kNonceSize> nonce{};
    for (auto _ : state) {
        if (!secureRandomFill(nonce)) state.SkipWithError("random source failed");
        benchmark::DoNotOptimize(nonce.data());
    }
}

BENCHMARK(BM_PlainWrite)->DenseRange(0, 1)->MinTime(1.0);
BENCHMARK(BM_Record)->DenseRange(0, 1)->MinTime(1.0);
BENCHMARK(BM_SealOnly)->DenseRange(0, 1)->MinTime(0.5);
BENCHMARK(BM_NonceOnly)->MinTime(0.5);
BENCHMARK(BM_PairedTurns)->DenseRange(0, 1)->UseManualTime()->Iterations(201)->Unit(benchmark::kMillisecond);

// Prints record / plain for each workload after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_name.function_name == "BM_PairedTurns" && run.run_type == Run::RT_Iteration) {
                const auto ratio = run.counters.find("ratio");
                if (ratio != run.counters.end()) paired_[run.run_name.args] = ratio->second.value;
            }
            // With --benchmark_repetitions the median is used, else the one run.
            if (run.run_type == Run::RT_Iteration && run.repetitions <= 1)
                times_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                times_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (std::size_t i = 0; i < std::size(kWorkloads); ++i) {
            const std::string arg = "/" + std::to_string(i);
            const auto plain = times_.find("BM_PlainWrite" + arg);
            const auto record = times_.find("BM_Record" + arg);
            if (plain != times_.end() && record != times_.end())
                std::cout << "ratio record/plain (" << kWorkloads[i].name << "), separate runs: "
                          << record->second / plain->second << " (goal <= 2.5)\n";
            if (const auto paired = paired_.find(std::to_string(i)); paired != paired_.end())
                std::cout << "ratio record/plain (" << kWorkloads[i].name << "), paired turns: " << paired->second
                          << " (goal <= 2.5)\n";
        }
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, double> paired_;  // by workload argument
};

}  // namespace
}  // namespace halvo

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    halvo::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
