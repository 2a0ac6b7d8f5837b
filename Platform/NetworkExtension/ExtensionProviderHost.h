#pragma once

// ExtensionProviderHost: the system's side of a packet-tunnel provider in the
// extension process, over the control socket to the application's tunnel
// service (ExtensionMessages.h).
//
// It drives the provider as the system would: a start, stop or provider
// message from the application becomes a call of the provider's entry
// point, and the completion goes back as start done, stop done or reply.
// What the provider asks of the platform goes to the application too:
//  - network settings are recorded and reported, then applied through the
//    `applySettings` option, whose answer goes to the provider; without one
//    the request is answered as applied at once;
//  - cancelTunnelWithError reports the cancel, then stops the provider
//    (reason providerFailed with an error, none without) and reports that
//    stop as done, like a stop the application asked for;
//  - reasserting changes are reported.
// When the application's end closes (or sends a frame that does not
// decode), the provider is stopped and then `onFinished` runs.
//
// Frames are read and written on the main loop; the entry points and the
// completions may be called on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/NetworkExtension/ExtensionChannel.h"
#include "Platform/NetworkExtension/ExtensionMessages.h"
#include "Platform/NetworkExtension/PacketTunnelProviderBase.h"
#include "Platform/NetworkExtension/PacketTunnelProviderHost.h"

namespace halvo {

class ExtensionProviderHost final : public PacketTunnelProviderHost,
                                    public std::enable_shared_from_this<ExtensionProviderHost> {
public:
    struct Options {
        // Where frames are handled; MainLoop::main() when null.
        MainLoop* loop = nullptr;
        // The tunnel's packet flow. Default: a flow with no device behind it
        // (reads never complete, writes are refused).
        std::shared_ptr<PacketFlow> flow;
        // Applies network settings (none: tear them down) to the machine.
        // Called on the loop once the settings were reported; must call its
        // completion once, from any thread. Default: none, and requests
        // are answered as applied.
        std::function<void(const std::optional<PacketTunnelNetworkSettings>&, NetworkSettingsCompletion)>
            applySettings;
    };

    [[nodiscard]] static std::shared_ptr<ExtensionProviderHost> make(UniqueFd socket, Options options);
    ~ExtensionProviderHost() override;

    // Starts handling the application's requests for `provider` (kept weakly:
    // the provider holds its host). `onFinished` runs once, on the loop,
    // after the application's end closed and the provider's stop completed.
    void run(std::weak_ptr<PacketTunnelProviderBase> provider, std::function<void()> onFinished);

    // ---- PacketTunnelProviderHost --------------------------------------------
    std::shared_ptr<PacketFlow> packetFlow() override { return flow_; }
    void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                  NetworkSettingsCompletion completion) override;
    void cancelTunnelWithError(std::optional<ProviderError> error) override;
    void setReasserting(bool reasserting) override;

    // The settings the provider last handed over (none before, and none again
    // after a tear-down). Any thread.
    [[nodiscard]] std::optional<PacketTunnelNetworkSettings> networkSettings() const;

private:
    ExtensionProviderHost(UniqueFd socket, Options options);

    [[nodiscard]] MainLoop& loop() const { return *loop_; }
    // Sends from any thread: the frame goes out on the loop.
    void post(ExtensionToAppMessage message);
    void send(const ExtensionToAppMessage& message);
    void onFrame(std::span<const std::uint8_t> body);
    void onClosed(std::optional<PlatformError> error);
    [[nodiscard]] std::shared_ptr<PacketTunnelProviderBase> provider() const { return provider_.lock(); }

    MainLoop* loop_;
    std::shared_ptr<PacketFlow> flow_;
    UniqueFd pendingSocket_;
    std::shared_ptr<ExtensionChannel> channel_;
    std::weak_ptr<PacketTunnelProviderBase> provider_;
    std::function<void()> onFinished_;
    std::function<void(const std::optional<PacketTunnelNetworkSettings>&, NetworkSettingsCompletion)> applySettings_;

    mutable std::mutex settingsMutex_;
    std::optional<PacketTunnelNetworkSettings> settings_;
};

}  // namespace halvo
