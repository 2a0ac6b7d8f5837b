// Prints one sample of the byte counters of the system's TCP connections,
// one connection per line, for the direct-traffic sampler:
//   halvo-nettop -n -L 1 -J bytes_in,bytes_out
// Exit status 0 on success, 64 for an unknown command line, 1 when the
// kernel's socket table cannot be read. --help and --version answer alone.
#include <cstdio>
#include <string_view>
#include <vector>

#include "App/AtlasExplorer/tools/NettopOutput.h"
#include "Platform/Foundation/ProjectVersion.h"

namespace {

constexpr const char* kUsage =
    "usage: halvo-nettop -n -L 1 -J bytes_in,bytes_out\n"
    "       halvo-nettop --help | --version\n"
    "Prints one sample of the byte counters of this machine's TCP connections, one\n"
    "connection per line, for HalvoVPN's map of direct traffic.\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (arguments.size() == 1 && arguments[0] == "--version") {
        std::printf("halvo-nettop (HalvoVPN) %s\n", halvo::projectVersion());
        return 0;
    }
    if (!halvo::nettop::parseArguments(arguments)) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    auto connections = halvo::readTcpConnections();
    if (!connections) {
        std::fputs("halvo-nettop: cannot read the TCP socket table\n", stderr);
        return 1;
    }
    std::string out(halvo::nettop::kHeading);
    out += '\n';
    for (const auto& connection : *connections) {
        out += halvo::nettop::formatLine(connection);
        out += '\n';
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) return 1;
    return 0;
}
