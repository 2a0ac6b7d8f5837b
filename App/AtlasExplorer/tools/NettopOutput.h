#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Sockets/TcpConnectionTable.h"

namespace halvo::nettop {

// What the sampler asks for: "-n -L 1 -J bytes_in,bytes_out".
struct Options {
    int samples = 1;
};

// Reads the command line (without the program name); none for anything the
// helper does not offer.
[[nodiscard]] std::optional<Options> parseArguments(const std::vector<std::string_view>& arguments);

// One connection as a logging line:
//   tcp4 192.168.1.2:52044<->203.0.113.7:443,<bytes in>,<bytes out>
//   tcp6 fe80::1%eth0.5353<->2001:db8::5.443,<bytes in>,<bytes out>
// IPv6 endpoints put the port after a dot; a link-local address carries the
// name of its interface after "%" when the interface is known.
[[nodiscard]] std::string formatLine(const TcpConnection& connection);

// The heading line written before the connections.
inline constexpr std::string_view kHeading = "connection,bytes_in,bytes_out";

}  // namespace halvo::nettop
