#pragma once

#include <memory>
#include <optional>
#include <string>

namespace halvo::testing {

// Why network-namespace tests cannot run here (not root, no `ip` tool), or
// none when they can.
[[nodiscard]] std::optional<std::string> networkNamespacesUnavailable();

// A network namespace made for one test and deleted with this object, also
// when the test fails. Names carry the process id, so tests running in
// parallel never meet.
class NetworkNamespace {
public:
    // Who may open unprivileged ICMP datagram sockets inside: everyone, or
    // no one, as net.ipv4.ping_group_range ("1 0") has it on a stock kernel.
    enum class PingGroups { everyone, kernelDefault };

    // None when `ip netns add` fails.
    [[nodiscard]] static std::unique_ptr<NetworkNamespace> create(const std::string& tag,
                                                                  PingGroups pingGroups = PingGroups::everyone);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    [[nodiscard]] const std::string& name() const { return name_; }
    // `ip -n <name> <arguments>`; true when it exited with 0.
    bool ip(const std::string& arguments) const;
    // Runs a shell command inside the namespace; true when it exited with 0.
    bool run(const std::string& command) const;
    // Writes a sysctl of this namespace, e.g. ("net/ipv4/ip_forward", "1").
    bool sysctl(const std::string& key, const std::string& value) const;

    // Moves the calling thread into the namespace for the guard's lifetime.
    class Inside {
    public:
        explicit Inside(const NetworkNamespace& ns);
        ~Inside();
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;
        [[nodiscard]] bool entered() const { return entered_; }

    private:
        int original_ = -1;
        bool entered_ = false;
    };

private:
    explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// A veth pair between two namespaces, each end up with its address
// ("198.51.100.2/24").
bool linkNamespaces(const NetworkNamespace& a, const std::string& aName, const std::string& aAddress,
                    const NetworkNamespace& b, const std::string& bName, const std::string& bAddress);

}  // namespace halvo::testing
