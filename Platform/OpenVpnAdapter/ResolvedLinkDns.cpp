/*
 * Checks whether systemd-resolved can serve the calling thread's links, turns a tunnel DNS plan
 * into resolvectl argument lists, and runs those lists one after another through runDnsTool,
 * stopping at the first error. revert clears a link's settings with a single run. applyCommands is
 * static and touches no state, so the order it returns (servers, then domains, then default route)
 * is exactly the order apply runs.
 */
#include "Platform/OpenVpnAdapter/ResolvedLinkDns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Platform/OpenVpnAdapter/DnsTool.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsError.h"

namespace halvo {

// A missing varlink path, a path that is not a socket, or a resolvectl that cannot be executed
// answers false before any namespace is compared.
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
    // Two namespace files name the same namespace when both their device and inode numbers agree.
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
    // Standard input is empty; the first argument names the subcommand in the error label, and
    // every list built in this file has at least one element.
    return runDnsTool(options_.resolvectlProgram, arguments, std::string(), options_.timeout,
                      "resolvectl " + arguments.front());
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
