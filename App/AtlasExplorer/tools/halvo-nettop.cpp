// Prints one sample of the byte counters of the system's TCP connections,
// one connection per line, for the direct-traffic sampler:
//   halvo-nettop -n -L 1 -J bytes_in,bytes_out
// Exit status 0 on success, 64 for an unknown command line, 1 when the
// kernel's socket table cannot be read.
#include <cstdio>
#include <string_view>
#include <vector>

#include "App/AtlasExplorer/tools/NettopOutput.h"

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (!halvo::nettop::parseArguments(arguments)) {
        std::fputs("usage: halvo-nettop -n -L 1 -J bytes_in,bytes_out\n", stderr);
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
