#include "Platform/OpenVpnAdapter/ResolvedLinkDns.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Platform/Runtime/ChildProcess.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsError.h"

namespace halvo {

bool ResolvedLinkDns::available() const {
    struct stat info {};
    if (::stat(options_.varlinkSocketPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
        ::access(options_.resolvectlProgram.c_str(), X_OK) != 0) {
        return false;
    }
    struct stat ours {};
    struct stat theirs {};
    if (::stat("/proc/thread-self/ns/net", &ours) != 0) return false;
    if (::stat(options_.networkNamespacePath.c_str(), &theirs) != 0) {
        // The tunnel service's unit leaves it no right to look at another
        // process's namespaces (no CAP_SYS_PTRACE); a systemd service
        // without a network namespace of its own runs in the machine's.
        return errno == EACCES && std::getenv("INVOCATION_ID") != nullptr;
    }
    return ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

std::vector<std::vector<std::string>> ResolvedLinkDns::applyCommands(int interfaceIndex, const TunnelDnsPlan& dns) {
    const std::string link = std::to_string(interfaceIndex);
    std::vector<std::string> servers = {"dns", link};
    servers.insert(servers.end(), dns.servers.begin(), dns.servers.end());
    std::vector<std::string> domains = {"domain", link};
    domains.insert(domains.end(), dns.searchDomains.begin(), dns.searchDomains.end());
    for (const std::string& match : dns.matchDomains) domains.push_back("~" + match);
    const bool everyName = dns.matchDomains.empty();
    if (everyName) domains.push_back("~.");
    return {servers, domains, {"default-route", link, everyName ? "true" : "false"}};
}

std::optional<PlatformError> ResolvedLinkDns::run(const std::vector<std::string>& arguments) const {
    ChildProcessSpec spec;
    spec.program = options_.resolvectlProgram;
    spec.arguments = arguments;
    spec.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    const std::string shown = "resolvectl " + arguments.front();
    auto process = ChildProcess::spawn(spec);
    if (!process) {
        return tunnelSettingsError(kTunnelSettingsDnsFailed, shown + " could not be started: " + process.error().description + ".");
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
    for (;;) {
        if (auto exit = (*process)->tryReap()) {
            if (exit->succeeded()) return std::nullopt;
            return tunnelSettingsError(kTunnelSettingsDnsFailed,
                                       shown + (exit->signalled ? " was ended by signal " : " failed with status ") +
                                           std::to_string(exit->status) + ".");
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            (void)(*process)->killAndReap();
            return tunnelSettingsError(kTunnelSettingsDnsFailed, shown + " did not finish in time.");
        }
        pollfd p{(*process)->exitFd(), POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
}

std::optional<PlatformError> ResolvedLinkDns::apply(int interfaceIndex, const TunnelDnsPlan& dns) const {
    for (const auto& arguments : applyCommands(interfaceIndex, dns)) {
        if (auto error = run(arguments)) return error;
    }
    return std::nullopt;
}

std::optional<PlatformError> ResolvedLinkDns::revert(int interfaceIndex) const {
    return run({"revert", std::to_string(interfaceIndex)});
}

}  // namespace halvo
