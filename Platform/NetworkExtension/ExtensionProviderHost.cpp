#include "Platform/NetworkExtension/ExtensionProviderHost.h"

#include "Platform/NetworkExtension/ServiceJournal.h"

#include "Platform/NetworkExtension/ProviderStopReason.h"

#include <unistd.h>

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

// What the provider itself answers a start while its session runs.
ProviderError ownerBusyError() { return ProviderError{"HalvoVpnPacketTunnel", 1, "Tunnel is busy."}; }

ProviderError serviceError(std::int64_t code, std::string description) {
    return ProviderError{kTunnelServiceErrorDomain, code, std::move(description)};
}

}  // namespace

std::shared_ptr<ExtensionProviderHost> ExtensionProviderHost::make(UniqueFd socket, Options options) {
    auto host = std::shared_ptr<ExtensionProviderHost>(new ExtensionProviderHost(std::move(options)));
    host->pendingSocket_ = std::move(socket);
    host->singleClient_ = true;
    return host;
}

std::shared_ptr<ExtensionProviderHost> ExtensionProviderHost::make(Options options) {
    return std::shared_ptr<ExtensionProviderHost>(new ExtensionProviderHost(std::move(options)));
}

ExtensionProviderHost::ExtensionProviderHost(Options options)
    : loop_(options.loop ? options.loop : &MainLoop::main()),
      flow_(options.flow ? std::move(options.flow) : std::make_shared<DetachedPacketFlow>()),
      applySettings_(std::move(options.applySettings)) {}

ExtensionProviderHost::~ExtensionProviderHost() {
    for (auto& [id, client] : clients_) {
        if (client.channel) client.channel->close();
    }
}

void ExtensionProviderHost::run(std::weak_ptr<PacketTunnelProviderBase> provider, std::function<void()> onFinished) {
    provider_ = std::move(provider);
    onFinished_ = std::move(onFinished);
    if (singleClient_) {
        PeerAdmission launcher{true, true, ::getuid(), "launcher", ""};
        open(nextClient_++, std::move(pendingSocket_), std::move(launcher), /*greet=*/false);
    }
}

uid_t ExtensionProviderHost::userOf(const PeerAdmission& admission) {
    // Root is always admitted: a refused uid 0 is a peer without credentials.
    if (admission.uid == 0 && !admission.admitted) return static_cast<uid_t>(-1);
    return admission.uid;
}

std::size_t ExtensionProviderHost::connectionsOf(uid_t user) const {
    std::size_t count = 0;
    for (const auto& [id, client] : clients_) {
        if (userOf(client.admission) == user) ++count;
    }
    return count;
}

void ExtensionProviderHost::addClient(UniqueFd socket, PeerAdmission admission) {
    if (!socket) return;
    // Refused connections are closed by the UniqueFd.
    if (clients_.size() >= kMaximumClients) return;
    if (!admission.privileged) {
        if (clients_.size() >= kMaximumClients - kClientsKeptForRoot) return;
        if (connectionsOf(userOf(admission)) >= kMaximumClientsPerUser) return;
    }
    const ClientID id = nextClient_++;
    open(id, std::move(socket), std::move(admission), /*greet=*/true);
    std::weak_ptr<ExtensionProviderHost> weak = weak_from_this();
    (void)loop().postAfter(kGreetingTimeout, [weak, id] {
        if (auto self = weak.lock()) self->greetingTimedOut(id);
    });
}

void ExtensionProviderHost::greetingTimedOut(ClientID id) {
    auto client = clients_.find(id);
    if (client == clients_.end() || client->second.spoke) return;
    onClosed(id, extensionChannelError(kExtensionProtocolViolation, "The peer sent no request in time."));
}

bool ExtensionProviderHost::allowFrameMemory(ClientID id, std::size_t bytes) {
    auto client = clients_.find(id);
    if (client == clients_.end()) return bytes == 0;
    std::size_t& held = client->second.frameMemory;
    const bool root = client->second.admission.privileged;
    std::size_t& total = root ? frameMemoryRoot_ : frameMemoryTotal_;
    std::size_t& user = frameMemoryByUser_[userOf(client->second.admission)];
    if (bytes > held) {
        const std::size_t more = bytes - held;
        if (user + more > kFrameMemoryPerUser) return false;
        if (!root && total + more > kFrameMemoryTotal) return false;
    }
    user = user - held + bytes;
    total = total - held + bytes;
    held = bytes;
    if (user == 0) frameMemoryByUser_.erase(userOf(client->second.admission));
    return true;
}

void ExtensionProviderHost::open(ClientID id, UniqueFd socket, PeerAdmission admission, bool greet) {
    std::weak_ptr<ExtensionProviderHost> weak = weak_from_this();
    auto channel = ExtensionChannel::open(
        loop(), std::move(socket),
        [weak, id](std::span<const std::uint8_t> body) {
            if (auto self = weak.lock()) self->onFrame(id, body);
        },
        [weak, id](std::optional<PlatformError> error) {
            if (auto self = weak.lock()) self->onClosed(id, std::move(error));
        });
    channel->setMemoryAllowance([weak, id](std::size_t bytes) {
        auto self = weak.lock();
        return self && self->allowFrameMemory(id, bytes);
    });
    const bool admitted = admission.admitted;
    clients_[id] = Client{channel, std::move(admission), /*spoke=*/!greet, 0};
    if (!greet) return;
    const auto& stored = clients_[id].admission;
    const bool busy = owner_.has_value();
    send(ServiceGreeting{admitted, stored.reason, stored.message, busy}, id);
    // A refused peer gets its answer and nothing else.
    if (!admitted) channel->finishWriting();
}

std::optional<uid_t> ExtensionProviderHost::tunnelOwner() const { return ownerUid_; }

std::optional<PacketTunnelNetworkSettings> ExtensionProviderHost::networkSettings() const {
    std::lock_guard lock(settingsMutex_);
    return settings_;
}

// ---- to the applications ---------------------------------------------------------

void ExtensionProviderHost::post(ExtensionToAppMessage message, ClientID to) {
    // Always through the loop, so frames leave in the order the provider
    // produced them, whichever thread it called from.
    std::weak_ptr<ExtensionProviderHost> weak = weak_from_this();
    loop().post([weak, message = std::move(message), to] {
        if (auto self = weak.lock()) self->send(message, to);
    });
}

void ExtensionProviderHost::send(const ExtensionToAppMessage& message, ClientID to) {
    if (to == kOwner) {
        if (owner_) {
            to = *owner_;
        } else if (singleClient_ && !clients_.empty()) {
            to = clients_.begin()->first;
        } else {
            return;
        }
    }
    auto it = clients_.find(to);
    if (it == clients_.end() || !it->second.channel || !it->second.channel->isOpen()) return;
    auto frame = encodeFrame(message);
    if (!frame) {
        // Only a reply can outgrow a frame; the application still gets its
        // one answer, without data.
        if (const auto* reply = std::get_if<ProviderMessageReply>(&message))
            frame = encodeFrame(ExtensionToAppMessage{ProviderMessageReply{reply->id, std::nullopt}});
        if (!frame) return;
    }
    it->second.channel->send(std::move(*frame));
}

std::uint64_t ExtensionProviderHost::claimTunnel(ClientID owner, uid_t uid) {
    owner_ = owner;
    ownerUid_ = uid;
    if (!singleClient_) journalLine("starting a tunnel for uid " + std::to_string(uid));
    return ++session_;
}

void ExtensionProviderHost::releaseTunnel(std::uint64_t session) {
    // A release that comes late, after a newer session claimed the tunnel,
    // must not orphan that one.
    if (session != session_) return;
    if (!singleClient_ && ownerUid_) journalLine("the tunnel of uid " + std::to_string(*ownerUid_) + " ended");
    owner_.reset();
    ownerUid_.reset();
}

void ExtensionProviderHost::postRelease(std::uint64_t session) {
    std::weak_ptr<ExtensionProviderHost> weak = weak_from_this();
    loop().post([weak, session] {
        if (auto host = weak.lock()) host->releaseTunnel(session);
    });
}

bool ExtensionProviderHost::mayControlTunnel(ClientID id) const {
    auto it = clients_.find(id);
    if (it == clients_.end()) return false;
    return it->second.admission.privileged || (owner_ && *owner_ == id);
}

// ---- from the applications -------------------------------------------------------

void ExtensionProviderHost::onFrame(ClientID from, std::span<const std::uint8_t> body) {
    auto client = clients_.find(from);
    if (client == clients_.end()) return;
    client->second.spoke = true;
    auto decoded = decodeAppToExtension(body);
    if (!decoded || !client->second.admission.admitted) {
        // A peer that sends nonsense, or that may not send anything, is
        // treated as gone.
        client->second.channel->close();
        onClosed(from, decoded ? std::nullopt : std::optional<PlatformError>(decoded.error()));
        return;
    }
    std::weak_ptr<ExtensionProviderHost> weak = weak_from_this();
    auto target = provider();
    if (auto* start = std::get_if<StartTunnelRequest>(&*decoded)) {
        if (owner_ && *owner_ != from) {
            const bool sameUser = ownerUid_ && *ownerUid_ == client->second.admission.uid;
            return post(StartTunnelDone{serviceError(
                            kTunnelServiceBusy, sameUser ? "Another HalvoVPN window's tunnel is running on this machine."
                                                         : "Another user's tunnel is running on this machine.")},
                        from);
        }
        // The owner's own second start: its session runs (or is ending), so
        // it is refused as the provider refuses a start while busy. Passing
        // it on would let the refusal release the running tunnel's owner.
        if (owner_ && *owner_ == from) return post(StartTunnelDone{ownerBusyError()}, from);
        if (!target) return post(StartTunnelDone{extensionChannelError(kExtensionProcessFailure, "The tunnel provider is gone.")}, from);
        const std::uint64_t session = claimTunnel(from, client->second.admission.uid);
        target->startTunnel(std::move(start->options), [weak, from, session](std::optional<ProviderError> error) {
            auto self = weak.lock();
            if (!self) return;
            const bool failed = error.has_value();
            self->post(StartTunnelDone{std::move(error)}, from);
            if (failed) self->postRelease(session);
        });
    } else if (const auto* stop = std::get_if<StopTunnelRequest>(&*decoded)) {
        // Nothing of this peer's runs: its stop is done at once.
        if (!target || !mayControlTunnel(from)) return post(StopTunnelDone{}, from);
        const std::optional<ClientID> owner = owner_;
        const bool forSomeoneElse = owner && *owner != from;
        if (forSomeoneElse)
            post(TunnelCancelled{serviceError(kTunnelServiceStoppedByAdministrator,
                                              "An administrator stopped the tunnel.")},
                 *owner);
        const std::uint64_t session = session_;
        target->stopTunnel(static_cast<ProviderStopReason>(stop->reason), [weak, from, owner, forSomeoneElse, session] {
            auto self = weak.lock();
            if (!self) return;
            self->post(StopTunnelDone{}, from);
            if (forSomeoneElse) self->post(StopTunnelDone{}, *owner);
            self->postRelease(session);
        });
    } else if (auto* message = std::get_if<ProviderMessageRequest>(&*decoded)) {
        const std::uint64_t id = message->id;
        // Only the tunnel's owner (or root) reads what its traffic was.
        if (!target || !mayControlTunnel(from)) {
            if (message->wantsReply) post(ProviderMessageReply{id, std::nullopt}, from);
            return;
        }
        PacketTunnelProviderBase::MessageCompletion completion;
        if (message->wantsReply) {
            completion = [weak, id, from](std::optional<std::vector<std::uint8_t>> data) {
                if (auto self = weak.lock()) self->post(ProviderMessageReply{id, std::move(data)}, from);
            };
        }
        target->handleAppMessage(std::move(message->data), std::move(completion));
    }
}

void ExtensionProviderHost::onClosed(ClientID id, std::optional<PlatformError>) {
    auto client = clients_.find(id);
    if (client == clients_.end()) return;
    if (client->second.channel) client->second.channel->close();
    (void)allowFrameMemory(id, 0);
    clients_.erase(client);
    const bool owned = owner_ && *owner_ == id;

    std::weak_ptr<ExtensionProviderHost> weak = weak_from_this();
    auto finish = [weak] {
        auto self = weak.lock();
        if (!self || !self->singleClient_) return;
        auto done = std::move(self->onFinished_);
        self->onFinished_ = nullptr;
        if (done) done();
    };
    auto target = provider();
    if (!owned && !singleClient_) return;
    if (!target) {
        releaseTunnel(session_);
        loop().post(finish);
        return;
    }
    // The application is gone: its tunnel ends with it (and, launched by
    // it, so does this process).
    const std::uint64_t session = session_;
    target->stopTunnel(ProviderStopReason::none, [weak, finish, session] {
        auto self = weak.lock();
        if (!self) return;
        self->loop().post([weak, finish, session] {
            if (auto host = weak.lock()) host->releaseTunnel(session);
            finish();
        });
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
        // Whose tunnel it is, for the journal: the owner when the request
        // was made.
        const std::string whose =
            self->ownerUid_ ? "the tunnel of uid " + std::to_string(*self->ownerUid_) : std::string("the tunnel");
        NetworkSettingsCompletion finish = [weak, settings, whose, completion = std::move(completion)](
                                               std::optional<PlatformError> error) {
            if (error) {
                // The system refused a device, address, route or resolver
                // change: the administrator's to look into.
                journalLine(whose + (settings ? " could not set up the network: " : " could not undo its network settings: ") +
                            journalErrorText(*error));
            }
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
    // Main loop: the owner now is the one whose tunnel ends.
    const ClientID owner = owner_.value_or(kOwner);
    post(TunnelCancelled{error}, owner);
    auto target = provider();
    if (!target) return post(StopTunnelDone{}, owner);
    std::weak_ptr<ExtensionProviderHost> weak = weak_from_this();
    const std::uint64_t session = session_;
    target->stopTunnel(reason, [weak, owner, session] {
        auto self = weak.lock();
        if (!self) return;
        self->post(StopTunnelDone{}, owner);
        self->postRelease(session);
    });
}

void ExtensionProviderHost::setReasserting(bool reasserting) { post(ReassertingChanged{reasserting}); }

}  // namespace halvo
