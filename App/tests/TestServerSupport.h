#pragma once

// What the end-to-end tests against scripts/openvpn-test-server.sh share:
// running a shell command, reading a file, the server script, whether this
// machine can run such a test at all, and a thread inside a namespace.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "Platform/Foundation/UniqueFd.h"

namespace halvo::testserver {

struct CommandResult {
    bool ok = false;
    std::string output;
};

// Runs a shell command, with its standard output and error captured.
inline CommandResult capture(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::filesystem::path serverScript() {
    return std::filesystem::path(HALVO_PROJECT_SOURCE_DIR) / "scripts" / "openvpn-test-server.sh";
}

// Every route of every table as `ip` (with its options, e.g. "ip -n <ns>
// -6") lists them, less the entries of interfaces' own link-local
// addresses: the kernel adds those when it gets to it, not when a test asks.
inline std::string routeTables(const std::string& ip) {
    return capture(ip + " route show table all | grep -v '^local fe80:'").output;
}

// Waits (up to 10 s) until the namespace's interfaces have their IPv6
// link-local routes, which the kernel adds a moment after they come up, so a
// snapshot of the routes taken afterwards does not change by itself. A
// machine without IPv6 just waits out the time.
inline void awaitSettledRoutes(const std::string& networkNamespace) {
    for (int i = 0; i < 200; ++i) {
        if (routeTables("ip -n " + networkNamespace + " -6").find("fe80::/64") != std::string::npos) return;
        ::usleep(50'000);
    }
}

// Why this machine cannot run a test against the server, or none.
inline std::optional<std::string> serverUnavailable() {
    if (::geteuid() != 0) return "needs root (network and mount namespaces)";
    for (const char* tool : {"/usr/sbin/openvpn", "/usr/bin/openssl", "/usr/bin/python3"}) {
        if (!std::filesystem::exists(tool)) return std::string("needs ") + tool + " (scripts/setup.sh)";
    }
    if (!capture("ip -V").ok) return "needs the ip tool (iproute2)";
    return std::nullopt;
}

// The calling thread in a named network namespace for the guard's lifetime;
// processes it starts are born there.
class InsideNamespace {
public:
    explicit InsideNamespace(const std::string& name) {
        original_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        UniqueFd target(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        entered_ = original_ && target && ::setns(target.get(), CLONE_NEWNET) == 0;
    }
    ~InsideNamespace() {
        if (entered_) (void)::setns(original_.get(), CLONE_NEWNET);
    }
    InsideNamespace(const InsideNamespace&) = delete;
    InsideNamespace& operator=(const InsideNamespace&) = delete;
    [[nodiscard]] bool entered() const { return entered_; }

private:
    UniqueFd original_;
    bool entered_ = false;
};

// One TCP exchange, from inside the named namespace, with 81.2.69.160, which
// the country data locates in the United Kingdom; the test server answers for
// it on port 443 inside its namespace.
inline bool talkToLocatedAddress(const std::string& networkNamespace) {
    InsideNamespace inside(networkNamespace);
    if (!inside.entered()) return false;
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(443);
    ::inet_pton(AF_INET, "81.2.69.160", &far.sin_addr);
    UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!tcp || ::connect(tcp.get(), reinterpret_cast<sockaddr*>(&far), sizeof far) != 0) return false;
    pollfd p{tcp.get(), POLLIN, 0};
    char buffer[128];
    return ::poll(&p, 1, 5000) == 1 && ::recv(tcp.get(), buffer, sizeof buffer, 0) > 0;
}

}  // namespace halvo::testserver
