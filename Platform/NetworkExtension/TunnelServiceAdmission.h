#pragma once

// Asking the machine's tunnel service whether it will run this process's
// tunnels, without starting anything: connect to its socket, read its
// greeting (ServiceGreeting), close.
//
//   checkTunnelServiceAdmission(loop, "/run/halvovpn-tunnel.sock",
//       [](TunnelServiceAdmission answer) { ... });
//
// The answer comes on the loop, never inside the call: admitted, or refused
// with a reason ("not_running" when nothing listens, "not_in_group" when the
// socket's permissions or the service refuse this user, the greeting's own
// reason otherwise, "no_answer" when the service says nothing in time).

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "Platform/Foundation/Expected.h"
#include "Platform/Foundation/UniqueFd.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/Runtime/Result.h"

namespace halvo {

struct TunnelServiceAdmission {
    bool admitted = false;
    std::string reason;
    std::string message;
    // Another connection's tunnel runs now.
    bool busy = false;
};

inline constexpr std::chrono::milliseconds kTunnelServiceGreetingTimeout{5'000};

void checkTunnelServiceAdmission(MainLoop& loop, const std::filesystem::path& socketPath,
                                 std::function<void(TunnelServiceAdmission)> completion,
                                 std::chrono::milliseconds timeout = kTunnelServiceGreetingTimeout);

// A connected stream socket to the service, or the admission that says why
// there is none (reason and message as above).
[[nodiscard]] Expected<UniqueFd, TunnelServiceAdmission> connectToTunnelService(
    const std::filesystem::path& socketPath);

}  // namespace halvo
