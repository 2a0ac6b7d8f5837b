#pragma once

// The allow-list a client profile must pass before the openvpn daemon sees it.
//
// The daemon runs as a privileged child, so a profile must not be able to
// make it run a command, load a plugin or library, read or write a file by
// path, open a management channel or change its environment. Rather than
// looking for bad directives, the policy accepts only directives a client
// profile needs (with checked arguments) and inline key blocks, and writes
// the accepted profile out again in one canonical form: the daemon reads
// exactly what was checked, never the original text, so differences between
// our reading of the syntax and the daemon's cannot smuggle a directive in.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime/Result.h"

namespace halvo {

// How a redirect-gateway directive (from the profile or pushed) routes.
struct RedirectGatewayFlags {
    bool ipv4 = false;   // route all IPv4 traffic through the tunnel
    bool ipv6 = false;   // route all IPv6 traffic through the tunnel
    bool local = false;  // server on the local network: no host route around the tunnel

    [[nodiscard]] bool any() const noexcept { return ipv4 || ipv6; }
    friend bool operator==(const RedirectGatewayFlags&, const RedirectGatewayFlags&) = default;
};

// Reads the arguments of a redirect-gateway directive ("def1", "ipv6",
// "!ipv4", ...); unknown flags are ignored, as the daemon does.
[[nodiscard]] RedirectGatewayFlags redirectGatewayFlags(const std::vector<std::string>& arguments);

// One pull-filter rule of the profile: options pushed by the server whose
// text starts with `text` are accepted, ignored or rejected (first match).
struct PullFilter {
    enum class Action { accept, ignore, reject };
    Action action = Action::accept;
    std::string text;
    friend bool operator==(const PullFilter&, const PullFilter&) = default;
};

struct AcceptedProfile {
    // The profile as the daemon gets it: accepted directives and inline
    // blocks only, comments dropped, every argument double-quoted.
    std::string text;
    // False when the profile asks for a user name and password.
    bool autologin = true;
    // The profile's own redirect-gateway, if any.
    RedirectGatewayFlags redirectGateway;
    // route-nopull: pushed routes, redirect-gateway and DNS are ignored.
    bool routeNoPull = false;
    std::vector<PullFilter> pullFilters;
};

struct ProfileRefusal {
    std::size_t line = 0;     // 1-based; 0 for the profile as a whole
    std::string directive;    // the directive (or block tag) refused; may be empty
    std::string reason;
    friend bool operator==(const ProfileRefusal&, const ProfileRefusal&) = default;
};

// The longest line the daemon reads whole; longer lines are refused so that
// no line of the canonical text is split by the daemon's reader.
inline constexpr std::size_t kMaximumProfileLineLength = 255;

// Evaluates a profile text (without its terminating zero byte).
[[nodiscard]] Result<AcceptedProfile, ProfileRefusal> evaluateProfile(std::string_view text);

}  // namespace halvo
