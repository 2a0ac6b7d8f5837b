#pragma once

// Keeps the OpenVPN core's transport socket out of its own tunnel,
// whatever remote it connects to: the socket is bound to the device of the
// path the remote takes outside any tunnel (SO_BINDTOIFINDEX), so the
// kernel routes it over that device alone, past the tunnel's routes. The
// binding goes with the socket; nothing is left on the machine.
//
// The path is the kernel's answer for the remote now; when that leads
// into a tunnel device (a session whose routes stay up across a reconnect
// covers every address), it is the path to `knownOutside`, an address the
// settings keep outside the tunnel (the previous server's). Without either
// the socket is left as it is.
//
// Runs on the calling thread, in its network namespace.

#include <string>

namespace halvo {

// True when the socket is bound, or needs no binding (a local remote);
// false when no path outside a tunnel was found.
[[nodiscard]] bool protectTransportSocket(int socket, const std::string& remote, const std::string& knownOutside);

}  // namespace halvo
