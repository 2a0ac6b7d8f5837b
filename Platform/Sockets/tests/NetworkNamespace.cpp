/*
 * Test helpers that make named network namespaces with the ip tool, configure them through shell
 * commands and sysctl writes, and move the calling thread in and out with setns. create adds and
 * sets up a namespace and the destructor deletes it; Inside saves the thread's own namespace and
 * restores it, and sysctl relies on it to reach the right /proc/sys.
 */
#include "Platform/Sockets/tests/NetworkNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace halvo::testing {

namespace {

bool shell(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    // True only when the command ran and exited normally with status 0; a signal or a failed
    // system call counts as failure.
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

}  // namespace

std::optional<std::string> networkNamespacesUnavailable() {
    if (::geteuid() != 0) return "needs root to create network namespaces";
    if (!shell("ip -V")) return "needs the ip tool (iproute2)";
    return std::nullopt;
}

std::unique_ptr<NetworkNamespace> NetworkNamespace::create(const std::string& tag, PingGroups pingGroups) {
    static std::atomic<int> counter{0};
    // E.g. pid 4242, third call, tag "c" gives halvo-4242-2-c.
    std::string name = "halvo-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + tag;
    if (!shell("ip netns add " + name)) return nullptr;
    std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace(name));
    // "1 0" is an empty range, low above high, so no group qualifies.
    const char* range = pingGroups == PingGroups::everyone ? "0 2147483647" : "1 0";
    // Returning null here destroys ns, whose destructor deletes the namespace just added.
    if (!ns->ip("link set lo up") || !ns->sysctl("net/ipv4/ping_group_range", range)) return nullptr;
    return ns;
}

NetworkNamespace::~NetworkNamespace() { shell("ip netns del " + name_); }

bool NetworkNamespace::ip(const std::string& arguments) const { return shell("ip -n " + name_ + " " + arguments); }

bool NetworkNamespace::run(const std::string& command) const {
    return shell("ip netns exec " + name_ + " sh -c '" + command + "'");
}

bool NetworkNamespace::sysctl(const std::string& key, const std::string& value) const {
    Inside inside(*this);
    if (!inside.entered()) return false;
    // /proc/sys/net shows the namespace of the thread that opens it.
    std::ofstream out("/proc/sys/" + key);
    out << value << '\n';
    out.flush();
    return static_cast<bool>(out);
}

NetworkNamespace::Inside::Inside(const NetworkNamespace& ns) {
    // thread-self, because setns moves only the calling thread; /run/netns/<name> is the handle
    // that `ip netns add` creates.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    // If either open or setns fails, entered_ stays false and the destructor restores nothing.
    if (original_ >= 0 && target >= 0) entered_ = ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
}

NetworkNamespace::Inside::~Inside() {
    if (entered_) (void)::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
}

bool linkNamespaces(const NetworkNamespace& a, const std::string& aName, const std::string& aAddress,
                    const NetworkNamespace& b, const std::string& bName, const std::string& bAddress) {
    // The veth is made in a with its peer moved into b; the chain stops at the first step that
    // fails.
    return a.ip("link add " + aName + " type veth peer name " + bName + " netns " + b.name()) &&
           a.ip("addr add " + aAddress + " dev " + aName) && a.ip("link set " + aName + " up") &&
           b.ip("addr add " + bAddress + " dev " + bName) && b.ip("link set " + bName + " up");
}

}  // namespace halvo::testing
