#pragma once

#include <memory>
#include <functional>
#include <string>

#include "Platform/NetworkExtension/TunnelSession.h"

#include "Platform/Runtime/MainLoop.h"

namespace halvo {

// What a tunnel service needs to know to run one configuration's tunnel.
struct TunnelSessionTarget {
    std::string configurationIdentifier;
    std::string providerBundleIdentifier;
};

// Makes the sessions behind saved tunnel-provider configurations. The
// configuration store asks once per configuration and keeps the session for
// its own lifetime, so every manager of that configuration shares it.
//
// A service may also refuse this user altogether (the machine's tunnel
// service admits only some users): checkAdmission answers, on the loop and
// never inside the call, whether it would run this process's tunnels now.
// The refusal reason of a service that is installed but does not answer
// now (restarting, or failed): not a refusal of this user.
inline constexpr const char* kTunnelServiceNotAnswering = "no_answer";

class TunnelService {
public:
    struct Admission {
        bool admitted = true;
        std::string reason;   // a short code when refused
        std::string message;  // a sentence for the person when refused
    };

    virtual ~TunnelService() = default;
    // Main loop thread. nullptr when the service cannot run this provider.
    [[nodiscard]] virtual std::shared_ptr<TunnelSession> makeSession(const TunnelSessionTarget& target) = 0;
    // Main loop thread. Default: admitted.
    virtual void checkAdmission(MainLoop& loop, std::function<void(Admission)> completion) {
        loop.post([completion = std::move(completion)] { completion(Admission{}); });
    }
};

}  // namespace halvo
