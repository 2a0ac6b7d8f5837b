#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/NetworkExtension/PacketFlow.h"
#include "Platform/NetworkExtension/PacketTunnelProviderHost.h"
#include "Platform/NetworkExtension/ProviderError.h"
#include "Platform/NetworkExtension/ProviderStartOptions.h"
#include "Platform/NetworkExtension/ProviderStopReason.h"
#include "Platform/NetworkExtension/TunnelNetworkSettings.h"

namespace halvo {

// The packet-tunnel provider base class. A concrete provider overrides the
// three entry points the system calls; the platform operations it needs go
// to its host.
//
// Entry points are called on any thread and must return at once. Each
// completion is called exactly once; a message completion that is empty
// means the caller wants no reply.
class PacketTunnelProviderBase {
public:
    // No error = the tunnel is up.
    using StartCompletion = std::function<void(std::optional<ProviderError>)>;
    using StopCompletion = std::function<void()>;
    // No value = no data.
    using MessageCompletion = std::function<void(std::optional<std::vector<std::uint8_t>>)>;

    explicit PacketTunnelProviderBase(std::shared_ptr<PacketTunnelProviderHost> host);
    virtual ~PacketTunnelProviderBase();
    PacketTunnelProviderBase(const PacketTunnelProviderBase&) = delete;
    PacketTunnelProviderBase& operator=(const PacketTunnelProviderBase&) = delete;

    // ---- called by the system (the host) ---------------------------------
    // `options` is absent when the start came without an options dictionary.
    virtual void startTunnel(std::optional<ProviderStartOptions> options, StartCompletion completion) = 0;
    virtual void stopTunnel(ProviderStopReason reason, StopCompletion completion) = 0;
    virtual void handleAppMessage(std::vector<std::uint8_t> message, MessageCompletion completion) = 0;

    // ---- platform operations for the provider ----------------------------
    [[nodiscard]] std::shared_ptr<PacketFlow> packetFlow() const { return host_->packetFlow(); }
    // Any thread.
    void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                  NetworkSettingsCompletion completion) {
        host_->setTunnelNetworkSettings(std::move(settings), std::move(completion));
    }
    // Main thread.
    void cancelTunnelWithError(std::optional<ProviderError> error) { host_->cancelTunnelWithError(std::move(error)); }
    [[nodiscard]] bool reasserting() const noexcept { return reasserting_.load(); }
    // Main thread; the host hears only of changes.
    void setReasserting(bool value);

    [[nodiscard]] PacketTunnelProviderHost& host() const noexcept { return *host_; }

private:
    const std::shared_ptr<PacketTunnelProviderHost> host_;
    std::atomic<bool> reasserting_{false};
};

}  // namespace halvo
