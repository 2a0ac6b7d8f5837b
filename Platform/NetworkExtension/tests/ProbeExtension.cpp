// A stand-in for the tunnel extension, for tests of the application's side
// of the control channel. Started by ExtensionProcess like the real one.
//
//   HALVO_PROBE_REPORT=<path>  first writes what it inherited, as JSON:
//                              {"fds": [...], "stdin": ..., "stdout": ...,
//                               "pdeathsig": n, "bundle": ..., "controlFd": ...}
//   HALVO_PROBE_MODE=deaf        reads and ignores everything until the end (default)
//                   garbage      after the first frame, sends a length beyond the cap
//                   unsolicited  after the first frame, reports a stop nobody asked for
//                   steps        answers each frame it gets with the next of: start
//                                done, reasserting, reasserting over, cancel (code 7),
//                                stop done

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/NetworkExtension/ExtensionFrame.h"
#include "Platform/NetworkExtension/ExtensionMessages.h"

namespace {

std::string linkOf(int fd) {
    char target[256] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

void report(const char* path) {
    nlohmann::json fds = nlohmann::json::array();
    DIR* dir = ::opendir("/proc/self/fd");
    const int own = dir ? ::dirfd(dir) : -1;
    while (dir) {
        dirent* entry = ::readdir(dir);
        if (!entry) break;
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    if (dir) ::closedir(dir);
    int signal = 0;
    ::prctl(PR_GET_PDEATHSIG, &signal);
    const char* bundle = std::getenv("HALVO_BUNDLE");
    const char* control = std::getenv("HALVO_TUNNEL_CONTROL_FD");
    nlohmann::json out{{"fds", fds},
                       {"stdin", linkOf(0)},
                       {"stdout", linkOf(1)},
                       {"pdeathsig", signal},
                       {"bundle", bundle ? bundle : ""},
                       {"controlFd", control ? control : ""}};
    std::ofstream(std::string(path) + ".tmp") << out.dump();
    std::rename((std::string(path) + ".tmp").c_str(), path);
}

bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main() {
    const char* control = std::getenv("HALVO_TUNNEL_CONTROL_FD");
    if (!control) return 64;
    const int fd = std::atoi(control);
    if (const char* path = std::getenv("HALVO_PROBE_REPORT")) report(path);
    const char* named = std::getenv("HALVO_PROBE_MODE");
    const std::string_view mode = named ? named : "deaf";

    using namespace halvo;
    const std::vector<ExtensionToAppMessage> steps = {
        StartTunnelDone{std::nullopt},
        ReassertingChanged{true},
        ReassertingChanged{false},
        TunnelCancelled{ProviderError{"HalvoVpnPacketTunnel", 7, "OpenVPN disconnected."}},
        StopTunnelDone{},
    };
    std::size_t step = 0;

    FrameReader reader;
    bool answered = mode == "deaf";
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return 0;
        reader.append({buffer, static_cast<std::size_t>(n)});
        auto frame = reader.next();
        if (!frame || !*frame) continue;
        if (mode == "steps") {
            if (step < steps.size()) writeAll(fd, *encodeFrame(steps[step++]));
            continue;
        }
        if (answered) continue;
        answered = true;
        if (mode == "garbage") {
            writeAll(fd, {0xFF, 0xFF, 0xFF, 0xFF});
        } else if (mode == "unsolicited") {
            writeAll(fd, *encodeFrame(ExtensionToAppMessage{StopTunnelDone{}}));
        }
    }
}
