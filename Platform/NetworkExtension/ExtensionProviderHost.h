#pragma once

// ExtensionProviderHost: the system's side of a packet-tunnel provider in the
// extension process, over control connections from applications
// (ExtensionMessages.h).
//
// It drives the provider as the system would: a start, stop or provider
// message from an application becomes a call of the provider's entry
// point, and the completion goes back as start done, stop done or reply.
// What the provider asks of the platform goes to the application whose
// tunnel it is:
//  - network settings are recorded and reported, then applied through the
//    `applySettings` option, whose answer goes to the provider; without one
//    the request is answered as applied at once;
//  - cancelTunnelWithError reports the cancel, then stops the provider
//    (reason providerFailed with an error, none without) and reports that
//    stop as done, like a stop the application asked for;
//  - reasserting changes are reported.
//
// Connections ("clients") come in two ways:
//  - make(socket, options): the one connection of an extension process the
//    application launched itself. When it closes (or sends a frame that does
//    not decode), the provider is stopped and then `onFinished` runs.
//  - make(options) and addClient() per connection the tunnel service
//    accepted, with the decision taken on the peer's credentials. Each
//    client first hears a greeting (ServiceGreeting); a refused one hears
//    nothing else and its connection is closed. The machine has one tunnel:
//    the admitted client that starts it owns it until the provider's session
//    ends (its start failed, or a stop completed). A start from anyone else
//    meanwhile is refused, and so is a second one from the owner itself
//    (the provider's "Tunnel is busy."), so its running tunnel keeps its
//    owner; only the owner or a privileged (root) client may
//    stop it or send it messages; settings, cancels and reasserting go to
//    the owner only. When the owner's connection closes, its tunnel is
//    stopped. `onFinished` is never run in this form.
//
// Frames are read and written on the main loop; the entry points and the
// completions may be called on any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/NetworkExtension/ExtensionChannel.h"
#include "Platform/NetworkExtension/ExtensionMessages.h"
#include "Platform/NetworkExtension/PacketTunnelProviderBase.h"
#include "Platform/NetworkExtension/PacketTunnelProviderHost.h"
#include "Platform/NetworkExtension/PeerAdmission.h"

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

    // The host of one launched extension process: `socket` is its only
    // client, trusted without a greeting.
    [[nodiscard]] static std::shared_ptr<ExtensionProviderHost> make(UniqueFd socket, Options options);
    // The host of the tunnel service; clients come through addClient().
    [[nodiscard]] static std::shared_ptr<ExtensionProviderHost> make(Options options);
    ~ExtensionProviderHost() override;

    // Starts handling the applications' requests for `provider` (kept weakly:
    // the provider holds its host). `onFinished` runs once, on the loop,
    // after the launching application's end closed and the provider's stop
    // completed (single-client form only).
    void run(std::weak_ptr<PacketTunnelProviderBase> provider, std::function<void()> onFinished);

    // Service form, loop thread: greets the peer on `socket` and, when it
    // was admitted, serves it. What one local user can take is bounded, so
    // that nobody can starve or swell the root service:
    //  - at most kMaximumClients connections, the last kClientsKeptForRoot
    //    of them for root only (an administrator can always stop a
    //    session); at most kMaximumClientsPerUser of one other user. A
    //    connection beyond these is closed at once, without a greeting;
    //  - a peer that has sent no whole request kGreetingTimeout after its
    //    greeting is closed (an application sends its start at once);
    //  - unread input (a frame still arriving) may take at most
    //    kFrameMemoryPerUser per user and kFrameMemoryTotal for all users
    //    but root; a connection that would need more is closed.
    static constexpr std::size_t kMaximumClients = 64;
    static constexpr std::size_t kClientsKeptForRoot = 2;
    static constexpr std::size_t kMaximumClientsPerUser = 8;
    static constexpr std::chrono::milliseconds kGreetingTimeout{5'000};
    static constexpr std::size_t kFrameMemoryPerUser =
        2 * (kExtensionFrameHeaderBytes + kMaximumExtensionFrameBytes) + 128 * 1024;
    static constexpr std::size_t kFrameMemoryTotal = 8 * (kExtensionFrameHeaderBytes + kMaximumExtensionFrameBytes);
    void addClient(UniqueFd socket, PeerAdmission admission);
    [[nodiscard]] std::size_t clientCount() const { return clients_.size(); }
    // Memory the clients' unread input holds now. Loop thread.
    [[nodiscard]] std::size_t frameMemory() const { return frameMemoryTotal_ + frameMemoryRoot_; }
    // The uid of the client whose tunnel runs, if one does. Loop thread.
    [[nodiscard]] std::optional<uid_t> tunnelOwner() const;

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
    using ClientID = std::uint64_t;
    // No client: the message goes to the tunnel's owner.
    static constexpr ClientID kOwner = 0;

    struct Client {
        std::shared_ptr<ExtensionChannel> channel;
        PeerAdmission admission;
        // Has sent a whole request (or needs none: the launcher).
        bool spoke = false;
        // Memory its unread input holds.
        std::size_t frameMemory = 0;
    };

    explicit ExtensionProviderHost(Options options);

    [[nodiscard]] MainLoop& loop() const { return *loop_; }
    void open(ClientID id, UniqueFd socket, PeerAdmission admission, bool greet);
    // Sends from any thread: the frame goes out on the loop, to `to`.
    void post(ExtensionToAppMessage message, ClientID to = kOwner);
    void send(const ExtensionToAppMessage& message, ClientID to);
    void onFrame(ClientID from, std::span<const std::uint8_t> body);
    void onClosed(ClientID id, std::optional<PlatformError> error);
    // The bucket a client counts in: its uid; peers without credentials
    // share one of their own.
    [[nodiscard]] static uid_t userOf(const PeerAdmission& admission);
    [[nodiscard]] std::size_t connectionsOf(uid_t user) const;
    // May client `id` hold `bytes` of unread input? Keeps the books.
    [[nodiscard]] bool allowFrameMemory(ClientID id, std::size_t bytes);
    void greetingTimedOut(ClientID id);
    // `owner` starts a tunnel session; the answer names that session.
    [[nodiscard]] std::uint64_t claimTunnel(ClientID owner, uid_t uid);
    // The provider's session `session` ended: nobody owns the tunnel any
    // more, unless a later session has claimed it meanwhile.
    void releaseTunnel(std::uint64_t session);
    // The same, on the loop after what was posted before.
    void postRelease(std::uint64_t session);
    [[nodiscard]] bool mayControlTunnel(ClientID id) const;
    [[nodiscard]] std::shared_ptr<PacketTunnelProviderBase> provider() const { return provider_.lock(); }

    MainLoop* loop_;
    std::shared_ptr<PacketFlow> flow_;
    // The launching application's connection, until run() opens it.
    UniqueFd pendingSocket_;
    bool singleClient_ = false;
    std::map<ClientID, Client> clients_;
    ClientID nextClient_ = 1;
    std::optional<ClientID> owner_;
    std::optional<uid_t> ownerUid_;
    // Counts the sessions started, so a release belongs to one of them.
    std::uint64_t session_ = 0;
    std::weak_ptr<PacketTunnelProviderBase> provider_;
    std::function<void()> onFinished_;
    std::function<void(const std::optional<PacketTunnelNetworkSettings>&, NetworkSettingsCompletion)> applySettings_;

    std::map<uid_t, std::size_t> frameMemoryByUser_;
    std::size_t frameMemoryTotal_ = 0;  // all but root's
    std::size_t frameMemoryRoot_ = 0;

    mutable std::mutex settingsMutex_;
    std::optional<PacketTunnelNetworkSettings> settings_;
};

}  // namespace halvo
