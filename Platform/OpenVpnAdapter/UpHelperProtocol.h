#pragma once

// What the up-helper (halvo-openvpn-up, run by the openvpn daemon once its
// tunnel device is open) and the adapter say to each other over the
// session's private Unix socket: the helper sends one request and shuts
// its side down; the adapter answers with one reply line once the
// delegate has applied the network settings, and the helper's exit status
// tells the daemon whether to go on.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo {

struct UpHelperRequest {
    // The helper's arguments after the socket path: the daemon's device,
    // MTU, local and remote addresses and "init"/"restart".
    std::vector<std::string> arguments;
    // The daemon's variables for the up command that describe the tunnel.
    std::map<std::string, std::string> environment;
    friend bool operator==(const UpHelperRequest&, const UpHelperRequest&) = default;
};

inline constexpr std::size_t kMaximumUpHelperRequest = 64 * 1024;
inline constexpr std::string_view kUpHelperAccepted = "ok\n";
inline constexpr std::string_view kUpHelperRefused = "refused\n";

// Whether the helper passes a variable on: addresses, routes, DNS options,
// MTU, device and server address; never certificate details or anything a
// profile could have set.
[[nodiscard]] bool isForwardedUpVariable(std::string_view name);

[[nodiscard]] std::string encodeUpHelperRequest(const UpHelperRequest& request);
// None unless `bytes` is a well-formed request within the size limit.
[[nodiscard]] std::optional<UpHelperRequest> decodeUpHelperRequest(std::string_view bytes);

}  // namespace halvo
