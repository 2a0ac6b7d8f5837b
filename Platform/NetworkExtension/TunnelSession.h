#pragma once

// TunnelSession: the application's handle on the tunnel of one saved tunnel
// configuration (the connection of a TunnelProviderManager).
//
// Implementations (the process-backed service, test fakes) derive from this
// class and report progress only through setStatus(). Contract every
// implementation keeps:
//  - all members except status() are called on the main loop thread;
//  - startTunnel() and sendProviderMessage() answer at once: success means
//    the request was taken, not that the tunnel is up or that a reply came;
//  - a status change is visible through status() at once and is announced by
//    kVpnStatusDidChangeNotification, posted to the main loop afterwards, so
//    no observer ever runs inside startTunnel() or stopTunnel();
//  - a reply handler given to sendProviderMessage() is called exactly once,
//    on any thread the implementation chooses: with the reply bytes, or with
//    nullopt when the provider answers without data or can no longer answer
//    (the tunnel ended). A message sent without a handler expects no reply.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Platform/NetworkExtension/ProviderStartOptions.h"
#include "Platform/NetworkExtension/VpnStatus.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/Runtime/Result.h"

namespace halvo {

using MessageData = std::vector<std::uint8_t>;
using ProviderReplyHandler = std::function<void(std::optional<MessageData>)>;

class TunnelSession {
public:
    virtual ~TunnelSession() = default;
    TunnelSession(const TunnelSession&) = delete;
    TunnelSession& operator=(const TunnelSession&) = delete;

    // Any thread.
    [[nodiscard]] VpnStatus status() const { return static_cast<VpnStatus>(status_.load()); }

    // Starts the tunnel with `options` (the provider reads the keys it knows).
    // Fails when the request cannot be taken (the tunnel is not idle, the
    // service is unreachable).
    [[nodiscard]] virtual Result<void> startTunnel(const ProviderStartOptions& options) = 0;
    // Asks the tunnel to stop; returns at once, never fails, may be repeated.
    virtual void stopTunnel() = 0;
    // Sends `message` to the running provider. `replyHandler` may be empty.
    // Fails when the message cannot be sent; the handler is then NOT called.
    [[nodiscard]] virtual Result<void> sendProviderMessage(MessageData message, ProviderReplyHandler replyHandler) = 0;

protected:
    // Status starts at `disconnected`: a saved configuration whose tunnel
    // never ran. Notifications go to `loop`.
    explicit TunnelSession(MainLoop& loop = MainLoop::main()) : loop_(loop) {}

    // Changes the status; when it differs from the current one, posts
    // kVpnStatusDidChangeNotification to the main loop. Any thread.
    void setStatus(VpnStatus status);

    [[nodiscard]] MainLoop& loop() const { return loop_; }

private:
    MainLoop& loop_;
    std::atomic<std::int32_t> status_{numericValue(VpnStatus::disconnected)};
};

}  // namespace halvo
