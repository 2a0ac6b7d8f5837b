// Writes the diagnostics test fixtures with the project's own writer and
// key-file code:
//   golden.hvlog             a header and three records (a bare event, one
//                            with a code, one with a code and two metrics)
//   golden-private-key.b64   the recipient's raw X25519 private key, base64
//   golden-keyfile.json      that key sealed under "correct horse battery staple"
// Usage: halvo-diagnostics-fixtures <output folder>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "Platform/Foundation/Base64.h"
#include "VpnCore/Diagnostics/DiagnosticKeyFile.h"
#include "VpnCore/Diagnostics/DiagnosticLog.h"
#include "VpnCore/Diagnostics/DiagnosticReader.h"

namespace fs = std::filesystem;
using namespace halvo;

namespace {

int fail(const std::string& message) {
    std::cerr << "halvo-diagnostics-fixtures: " << message << "\n";
    return 1;
}

bool writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: halvo-diagnostics-fixtures <output folder>");
    const fs::path outDir = argv[1];

    auto recipient = X25519PrivateKey::generate();
    if (!recipient) return fail("cannot generate a key");

    char scratchTemplate[] = "/tmp/halvo-fixtures-XXXXXX";
    if (!::mkdtemp(scratchTemplate)) return fail("cannot make a scratch folder");
    const fs::path scratch = scratchTemplate;
    const fs::path folder = scratch / "Diagnostics";

    {
        // Exact binary fractions, so the timestamps come out as written:
        // the file name takes the first reading, each record the next.
        double clock = 1'700'000'000.0;
        DiagnosticLogOptions options;
        options.process = DiagnosticProcess::app;
        options.wallClock = [&clock] {
            const double now = clock;
            clock += 0.25;
            return now;
        };
        auto sink = std::make_shared<RecordingSystemLogSink>();
        options.systemLogSink = sink;
        DiagnosticLog log(base64Encode(recipient->publicKey().rawRepresentation()), folder, std::move(options));
        log.record(DiagnosticEvent::appStarted);
        log.record(DiagnosticEvent::vpnStatus, 4);
        log.record(DiagnosticEvent::adapterError, -5, {{"fatal", 1}, {"bytesIn", 5'000'000'000}});
        if (sink->count() != 0) return fail("the writer reported a failure");
    }

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    if (files.size() != 1) return fail("expected exactly one log file");
    std::ifstream in(files.front(), std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(scratch);

    auto plain = DiagnosticReader::decrypt(
        std::span(reinterpret_cast<const std::uint8_t*>(log.data()), log.size()), *recipient);
    if (!plain) return fail("the log does not read back");

    auto keyFile = DiagnosticKeyFile::create(*recipient, "correct horse battery staple");
    if (!keyFile) return fail("cannot create the key file");

    fs::create_directories(outDir);
    if (!writeFile(outDir / "golden.hvlog", log) ||
        !writeFile(outDir / "golden-private-key.b64", base64Encode(recipient->rawRepresentation()) + "\n") ||
        !writeFile(outDir / "golden-keyfile.json", keyFile->toJson() + "\n"))
        return fail("cannot write the fixtures");
    std::cout.write(reinterpret_cast<const char*>(plain->data()), static_cast<std::streamsize>(plain->size()));
    return 0;
}
