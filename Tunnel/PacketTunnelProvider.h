#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/NetworkExtension/PacketTunnelProviderBase.h"
#include "Platform/OpenVpnAdapter/OpenVpnAdapter.h"
#include "Platform/Runtime/MainLoop.h"
#include "Tunnel/AtlasPacketFlow.h"
#include "Tunnel/PacketTunnelError.h"

namespace halvo {

// The packet-tunnel provider: turns the start options into one OpenVPN
// session over the provider's packet flow (through the atlas tap),
// completes the system's start when the session connects, fails, times out
// or is cancelled, carries stops through to the adapter, applies the
// adapter's network settings, and answers the atlas traffic messages.
//
// Threads: the entry points and the adapter's callbacks may come on any
// thread; the provider's state lives on its main loop (the "main queue")
// and is touched only there. The network-settings and clock-tick callbacks
// run on the adapter's queue and touch no state.
//
// Sessions: each connect gets an identity from the adapter. Events and
// fatal errors of a session the provider has since replaced by a newer one
// are recorded and otherwise ignored, so a late report of an abandoned
// session never completes or cancels the current one.
//
// Make it with create(); the adapter keeps it only weakly, the host it is
// given is kept for the provider's lifetime.
class PacketTunnelProvider final : public PacketTunnelProviderBase,
                                   public OpenVpnAdapterDelegate,
                                   public std::enable_shared_from_this<PacketTunnelProvider> {
public:
    static constexpr std::chrono::milliseconds kStartTimeout{30'000};
    static constexpr std::chrono::milliseconds kStopTimeout{3'000};
    static constexpr std::size_t kMaximumProfileBytes = 1'048'576;
    static constexpr std::int32_t kClockTickIntervalMs = 5'000;
    static constexpr std::string_view kTrafficMessage = "atlas-traffic-v4";
    static constexpr std::string_view kTrafficStopMessage = "atlas-traffic-stop";

    struct Options {
        // Makes the OpenVPN client adapter on first use. Required.
        OpenVpnAdapterFactory makeAdapter;
        // The main queue; default MainLoop::main() at creation.
        MainLoop* loop = nullptr;
        // The tap's country index; default: the main bundle's.
        AtlasPacketFlow::CountryLoader loadCountries;
        // Wall clock for the age of the last received packet; default: system clock.
        std::function<std::chrono::system_clock::time_point()> wallClock;
    };

    [[nodiscard]] static std::shared_ptr<PacketTunnelProvider> create(std::shared_ptr<PacketTunnelProviderHost> host,
                                                                      Options options);
    ~PacketTunnelProvider() override;

    // ---- system entry points (any thread, return at once) ----------------
    void startTunnel(std::optional<ProviderStartOptions> options, StartCompletion completion) override;
    void stopTunnel(ProviderStopReason reason, StopCompletion completion) override;
    void handleAppMessage(std::vector<std::uint8_t> message, MessageCompletion completion) override;

    // ---- adapter callbacks (adapter's queue) -----------------------------
    void onAdapterNetworkSettings(OpenVpnAdapter& adapter, OpenVpnSessionId session,
                                  std::optional<PacketTunnelNetworkSettings> settings,
                                  NetworkSettingsCompletion completion) override;
    void onAdapterEvent(OpenVpnAdapter& adapter, OpenVpnSessionId session, OpenVpnAdapterEvent event,
                        std::optional<std::string> message) override;
    void onAdapterError(OpenVpnAdapter& adapter, OpenVpnSessionId session, const OpenVpnAdapterError& error) override;
    void onAdapterClockTick(OpenVpnAdapter& adapter, OpenVpnSessionId session) override;

    // ---- main-queue state, for tests -------------------------------------
    [[nodiscard]] bool isRunning() const noexcept { return running_; }
    [[nodiscard]] bool hasPendingStart() const noexcept { return starting_.has_value(); }
    [[nodiscard]] bool hasPendingStop() const noexcept { return stopping_.has_value(); }
    [[nodiscard]] OpenVpnSessionId currentSession() const noexcept { return session_; }
    [[nodiscard]] const std::shared_ptr<OpenVpnAdapter>& adapterIfCreated() const noexcept { return adapter_; }
    [[nodiscard]] const std::shared_ptr<AtlasPacketFlow>& atlasFlowIfCreated() const noexcept { return atlasFlow_; }

private:
    PacketTunnelProvider(std::shared_ptr<PacketTunnelProviderHost> host, Options options);

    // Main queue.
    void start(std::optional<ProviderStartOptions> options, StartCompletion completion);
    void stop(ProviderStopReason reason, StopCompletion completion);
    void message(const std::vector<std::uint8_t>& bytes, MessageCompletion completion);
    void handleEvent(const OpenVpnAdapter* reporter, OpenVpnSessionId session, OpenVpnAdapterEvent event);
    void handleFatalError(const OpenVpnAdapter* reporter, OpenVpnSessionId session);
    void startTimedOut();
    void finishStart(std::optional<ProviderError> error);
    void finishStop();
    [[nodiscard]] bool isCurrent(const OpenVpnAdapter* reporter, OpenVpnSessionId session) const noexcept;
    OpenVpnAdapter& adapter();
    AtlasPacketFlow& atlasFlow();

    MainLoop& loop_;
    Options options_;

    // Main-queue state.
    std::shared_ptr<AtlasPacketFlow> atlasFlow_;
    std::shared_ptr<OpenVpnAdapter> adapter_;
    std::optional<StartCompletion> starting_;
    std::optional<StopCompletion> stopping_;
    std::optional<WorkItem> startTimeout_;
    std::optional<WorkItem> stopTimeout_;
    bool running_ = false;
    OpenVpnSessionId session_ = 0;  // the latest connect's
};

}  // namespace halvo
