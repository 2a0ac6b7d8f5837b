#include "Platform/NetworkExtension/ExtensionProviderHost.h"

#include "Platform/NetworkExtension/ProviderStopReason.h"

namespace halvo {
namespace {

// A packet flow with no device behind it: nothing is ever read (the
// completion is dropped, not kept, so a reader's closure cannot keep itself
// alive through the flow) and writes are refused.
class DetachedPacketFlow final : public PacketFlow {
public:
    void readPackets(ReadCompletion) override {}
    bool writePackets(std::span<const PacketBytes>, std::span<const PacketProtocol>) override { return false; }
};

ProviderError hostError(std::string description) {
    return ProviderError{kNetworkExtensionErrorDomain, kNetworkSettingsNotAnswered, std::move(description)};
}

}  // namespace

std::shared_ptr<ExtensionProviderHost> ExtensionProviderHost::make(UniqueFd socket, Options options) {
    return std::shared_ptr<ExtensionProviderHost>(new ExtensionProviderHost(std::move(socket), std::move(options)));
}

ExtensionProviderHost::ExtensionProviderHost(UniqueFd socket, Options options)
    : loop_(options.loop ? options.loop : &MainLoop::main()),
      flow_(options.flow ? std::move(options.flow) : std::make_shared<DetachedPacketFlow>()),
      pendingSocket_(std::move(socket)),
      applySettings_(std::move(options.applySettings)) {}

ExtensionProviderHost::~ExtensionProviderHost() {
    if (channel_) channel_->close();
}

void ExtensionProviderHost::run(std::weak_ptr<PacketTunnelProviderBase> provider, std::function<void()> onFinished) {
    provider_ = std::move(provider);
    onFinished_ = std::move(onFinished);
    std::weak_ptr<ExtensionProviderHost> weak = weak_from_this();
    channel_ = ExtensionChannel::open(
        loop(), std::move(pendingSocket_),
        [weak](std::span<const std::uint8_t> body) {
            if (auto self = weak.lock()) self->onFrame(body);
        },
        [weak](std::optional<PlatformError> error) {
            if (auto self = weak.lock()) self->onClosed(std::move(error));
        });
}

std::optional<PacketTunnelNetworkSettings> ExtensionProviderHost::networkSettings() const {
    std::lock_guard lock(settingsMutex_);
    return settings_;
}

// ---- to the application ----------------------------------------------------------

void ExtensionProviderHost::post(ExtensionToAppMessage message) {
    // Always through the loop, so frames leave in the order the provider
    // produced them, whichever thread it called from.
    std::weak_ptr<ExtensionProviderHost> weak = weak_from_this();
    loop().post([weak, message = std::move(message)] {
        if (auto self = weak.lock()) self->send(message);
    });
}

void ExtensionProviderHost::send(const ExtensionToAppMessage& message) {
    if (!channel_ || !channel_->isOpen()) return;
    auto frame = encodeFrame(message);
    if (!frame) {
        // Only a reply can outgrow a frame; the application still gets its
        // one answer, without data.
        if (const auto* reply = std::get_if<ProviderMessageReply>(&message))
            frame = encodeFrame(ExtensionToAppMessage{ProviderMessageReply{reply->id, std::nullopt}});
        if (!frame) return;
    }
    channel_->send(std::move(*frame));
}

// ---- from the application --------------------------------------------------------

void ExtensionProviderHost::onFrame(std::span<const std::uint8_t> body) {
    auto decoded = decodeAppToExtension(body);
    if (!decoded) {
        // A peer that sends nonsense is treated as gone.
        channel_->close();
        onClosed(decoded.error());
        return;
    }
    std::weak_ptr<ExtensionProviderHost> weak = weak_from_this();
    auto target = provider();
    if (auto* start = std::get_if<StartTunnelRequest>(&*decoded)) {
        if (!target) return post(StartTunnelDone{extensionChannelError(kExtensionProcessFailure, "The tunnel provider is gone.")});
        target->startTunnel(std::move(start->options), [weak](std::optional<ProviderError> error) {
            if (auto self = weak.lock()) self->post(StartTunnelDone{std::move(error)});
        });
    } else if (const auto* stop = std::get_if<StopTunnelRequest>(&*decoded)) {
        if (!target) return post(StopTunnelDone{});
        target->stopTunnel(static_cast<ProviderStopReason>(stop->reason), [weak] {
            if (auto self = weak.lock()) self->post(StopTunnelDone{});
        });
    } else if (auto* message = std::get_if<ProviderMessageRequest>(&*decoded)) {
        const std::uint64_t id = message->id;
        if (!target) {
            if (message->wantsReply) post(ProviderMessageReply{id, std::nullopt});
            return;
        }
        PacketTunnelProviderBase::MessageCompletion completion;
        if (message->wantsReply) {
            completion = [weak, id](std::optional<std::vector<std::uint8_t>> data) {
                if (auto self = weak.lock()) self->post(ProviderMessageReply{id, std::move(data)});
            };
        }
        target->handleAppMessage(std::move(message->data), std::move(completion));
    }
}

void ExtensionProviderHost::onClosed(std::optional<PlatformError>) {
    std::weak_ptr<ExtensionProviderHost> weak = weak_from_this();
    auto finish = [weak] {
        auto self = weak.lock();
        if (!self) return;
        auto done = std::move(self->onFinished_);
        self->onFinished_ = nullptr;
        if (done) done();
    };
    auto target = provider();
    if (!target) {
        loop().post(finish);
        return;
    }
    // The application is gone: end whatever runs before the process exits.
    target->stopTunnel(ProviderStopReason::none, [weak, finish] {
        if (auto self = weak.lock()) self->loop().post(finish);
    });
}

// ---- what the provider asks of the platform --------------------------------------

void ExtensionProviderHost::setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                                     NetworkSettingsCompletion completion) {
    std::weak_ptr<ExtensionProviderHost> weak = weak_from_this();
    loop().post([weak, settings = std::move(settings), completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) {
            if (completion) completion(hostError("The tunnel host is gone."));
            return;
        }
        // Only settings in force are recorded and reported. The report is
        // queued before the provider hears the answer, so the application
        // learns of the settings before anything the answer leads to.
        NetworkSettingsCompletion finish = [weak, settings, completion = std::move(completion)](
                                               std::optional<PlatformError> error) {
            if (!error) {
                if (auto host = weak.lock()) {
                    {
                        std::lock_guard lock(host->settingsMutex_);
                        host->settings_ = settings;
                    }
                    host->post(NetworkSettingsChanged{settings});
                }
            }
            if (completion) completion(std::move(error));
        };
        if (self->applySettings_) {
            self->applySettings_(settings, std::move(finish));
        } else {
            finish(std::nullopt);
        }
    });
}

void ExtensionProviderHost::cancelTunnelWithError(std::optional<ProviderError> error) {
    const auto reason = error ? ProviderStopReason::providerFailed : ProviderStopReason::none;
    post(TunnelCancelled{error});
    auto target = provider();
    if (!target) return post(StopTunnelDone{});
    std::weak_ptr<ExtensionProviderHost> weak = weak_from_this();
    target->stopTunnel(reason, [weak] {
        if (auto self = weak.lock()) self->post(StopTunnelDone{});
    });
}

void ExtensionProviderHost::setReasserting(bool reasserting) { post(ReassertingChanged{reasserting}); }

}  // namespace halvo
