/*
 * Implements the packet-tunnel provider around an OpenVPN adapter. The system's start, stop and
 * message calls are posted to one main loop, so every state change happens there in order. Start
 * validates the options, applies the profile to a lazily made adapter, arms a start time-out and
 * connects through the atlas packet-flow tap. Adapter events and fatal errors arrive on the
 * adapter's queue, are re-posted to the loop, and are dropped unless they come from the current
 * adapter and session. Three fields track the state: starting_ holds a pending start completion,
 * stopping_ holds stop completions, and running_ marks a connected session. Application messages
 * reset the tap or return its snapshot.
 */
#include "Tunnel/PacketTunnelProvider.h"

#include <atomic>
#include <cassert>
#include <cstring>
#include <string>

#include "Platform/Foundation/Utf8.h"
#include "VpnCore/Diagnostics/DiagnosticLog.h"

namespace halvo {
namespace {

// Every call records into the one shared diagnostic log.
void note(DiagnosticEvent event, std::optional<std::int64_t> code = std::nullopt,
          const DiagnosticMetrics& metrics = {}) {
    DiagnosticLog::shared().record(event, code, metrics);
}

// A present, non-empty, well-formed UTF-8 text option; null otherwise. A
// text the application could not have sent as text is treated like a
// missing one.
const std::string* textOption(const ProviderStartOptions& options, std::string_view key) {
    // A missing key, a non-text value, an empty text and invalid UTF-8 all give the same null
    // result.
    auto it = options.find(key);
    if (it == options.end()) return nullptr;
    const std::string* text = it->second.textValue();
    if (!text || text->empty() || !isValidUtf8(*text)) return nullptr;
    return text;
}

// The profile text when the options are usable, in the order of the checks:
// "serverId" a non-empty text; "ovpn" a non-empty text of at most 1 MiB in
// UTF-8 without a zero byte.
const std::string* usableProfile(const std::optional<ProviderStartOptions>& options) {
    if (!options) return nullptr;
    if (!textOption(*options, "serverId")) return nullptr;
    const std::string* profile = textOption(*options, "ovpn");
    // `ovpn` is checked only after `serverId` is present, matching the order in the comment above.
    if (!profile || profile->size() > PacketTunnelProvider::kMaximumProfileBytes) return nullptr;
    // The profile is handed to the adapter zero-terminated (see start), so an embedded zero would
    // end it early.
    if (profile->find('\0') != std::string::npos) return nullptr;
    return profile;
}

bool equals(const std::vector<std::uint8_t>& bytes, std::string_view text) noexcept {
    // memcmp is skipped for an empty text, so it is never given the data pointer of an empty
    // container.
    return bytes.size() == text.size() && (text.empty() || std::memcmp(bytes.data(), text.data(), text.size()) == 0);
}

template <typename List>
std::int64_t countOf(const std::optional<List>& list) {
    // An absent list counts as zero entries.
    return list ? static_cast<std::int64_t>(list->size()) : 0;
}

// Calls the adapter's settings completion exactly once: the first answer
// wins, and a host that drops the request unanswered still releases the
// adapter (with an error) instead of leaving its queue blocked.
class SettingsAnswer {
public:
    explicit SettingsAnswer(NetworkSettingsCompletion completion) : completion_(std::move(completion)) {}
    SettingsAnswer(const SettingsAnswer&) = delete;
    SettingsAnswer& operator=(const SettingsAnswer&) = delete;
    // The answer is shared by the settings callback. If the host drops that callback unanswered,
    // the last reference goes and this destructor delivers the error; after a real answer,
    // deliver() returns at once.
    ~SettingsAnswer() {
        deliver(ProviderError{kNetworkExtensionErrorDomain, kNetworkSettingsNotAnswered,
                              "The network settings request was not answered."});
    }

    void deliver(std::optional<ProviderError> error) {
        // The exchange makes the first caller win even across threads, so the completion runs at
        // most once.
        if (answered_.exchange(true)) return;
        if (!error) {
            note(DiagnosticEvent::networkSettingsApplied);
        } else {
            note(DiagnosticEvent::networkSettingsFailed, error->code);
        }
        if (completion_) completion_(std::move(error));
    }

private:
    std::atomic<bool> answered_{false};
    NetworkSettingsCompletion completion_;
};

}  // namespace

std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::create(std::shared_ptr<PacketTunnelProviderHost> host,
                                                                   Options options) {
    // The constructor is private, and the provider must live in a shared_ptr because its entry
    // points call shared_from_this().
    return std::shared_ptr<PacketTunnelProvider>(new PacketTunnelProvider(std::move(host), std::move(options)));
}

PacketTunnelProvider::PacketTunnelProvider(std::shared_ptr<PacketTunnelProviderHost> host, Options options)
    : PacketTunnelProviderBase(std::move(host)),
      loop_(options.loop ? *options.loop : MainLoop::main()),
      options_(std::move(options)) {
    assert(options_.makeAdapter && "a provider needs an adapter factory");
    // wallClock is only used to age the adapter's last-received timestamp in onAdapterClockTick.
    if (!options_.wallClock) options_.wallClock = [] { return std::chrono::system_clock::now(); };
}

PacketTunnelProvider::~PacketTunnelProvider() {
    // Cancelling the start timer is enough here; its callback holds the provider weakly and would
    // do nothing anyway.
    if (startTimeout_) startTimeout_->cancel();
    // The stop time-out holds the provider weakly and records its event
    // even after the provider is gone.
}

// ---- lazily made parts ---------------------------------------------------------

OpenVpnAdapter& PacketTunnelProvider::adapter() {
    if (!adapter_) {
        adapter_ = options_.makeAdapter();
        assert(adapter_ && "the adapter factory made no adapter");
        // The delegate is held weakly, so the adapter does not keep the provider alive.
        adapter_->setDelegate(weak_from_this());
    }
    return *adapter_;
}

AtlasPacketFlow& PacketTunnelProvider::atlasFlow() {
    if (!atlasFlow_) {
        AtlasPacketFlow::Options tap;
        MainLoop* loop = &loop_;
        // The loop's clock is the monotonic uptime clock (virtual in tests).
        tap.clock = [loop] { return static_cast<std::uint64_t>(loop->now().count()); };
        tap.loadCountries = options_.loadCountries;
        // The tap wraps the provider's own packet flow, and is made once and reused across
        // sessions.
        atlasFlow_ = AtlasPacketFlow::create(packetFlow(), std::move(tap));
    }
    return *atlasFlow_;
}

// ---- entry points ----------------------------------------------------------------

void PacketTunnelProvider::startTunnel(std::optional<ProviderStartOptions> options, StartCompletion completion) {
    // The strong self in each posted task keeps the provider alive until the task has run on the
    // loop.
    loop_.post([self = shared_from_this(), options = std::move(options), completion = std::move(completion)]() mutable {
        self->start(std::move(options), std::move(completion));
    });
}

void PacketTunnelProvider::stopTunnel(ProviderStopReason reason, StopCompletion completion) {
    loop_.post([self = shared_from_this(), reason, completion = std::move(completion)]() mutable {
        self->stop(reason, std::move(completion));
    });
}

void PacketTunnelProvider::handleAppMessage(std::vector<std::uint8_t> message, MessageCompletion completion) {
    loop_.post([self = shared_from_this(), message = std::move(message), completion = std::move(completion)]() mutable {
        self->message(message, std::move(completion));
    });
}

// ---- start and stop (main queue) -----------------------------------------------------

void PacketTunnelProvider::start(std::optional<ProviderStartOptions> options, StartCompletion completion) {
    if (!completion) completion = [](std::optional<ProviderError>) {};
    note(DiagnosticEvent::providerStarted);
    // Any start while another start, a stop or a session is in progress is refused, with no state
    // changed.
    if (starting_ || stopping_ || running_) {
        completion(tunnelError(PacketTunnelErrorCode::busy));
        return;
    }
    const std::string* profile = usableProfile(options);
    if (!profile) {
        // The numbers logged with profileRejected are the matching PacketTunnelErrorCode values.
        note(DiagnosticEvent::profileRejected, 2);
        completion(tunnelError(PacketTunnelErrorCode::missingProfile));
        return;
    }

    OpenVpnAdapterConfiguration configuration;
    // One byte is reserved for the terminating zero appended below.
    configuration.fileContent.reserve(profile->size() + 1);
    configuration.fileContent.assign(profile->begin(), profile->end());
    configuration.fileContent.push_back(0);
    configuration.tunPersist = true;
    configuration.clockTickIntervalMs = kClockTickIntervalMs;

    auto evaluation = adapter().apply(configuration);
    if (!evaluation.ok()) {
        // The adapter's own error is not passed on.
        note(DiagnosticEvent::profileRejected, 4);
        completion(tunnelError(PacketTunnelErrorCode::profileRejected));
        return;
    }
    if (!evaluation->autologin) {
        note(DiagnosticEvent::profileRejected, 3);
        completion(tunnelError(PacketTunnelErrorCode::credentialsRequired));
        return;
    }
    note(DiagnosticEvent::profileAccepted);

    // From here the start is pending. It is answered by the connected event, a disconnect, a fatal
    // error, a stop or the time-out, whichever comes first through finishStart.
    starting_ = std::move(completion);
    startTimeout_ = loop_.postAfter(kStartTimeout, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->startTimedOut();
    });
    // Must run before connect, which reads atlasFlow_ directly.
    atlasFlow();
    // The returned id marks the current session, and isCurrent compares every later event against
    // it.
    session_ = adapter().connect(atlasFlow_);
}

void PacketTunnelProvider::startTimedOut() {
    // The start may already have been answered, in which case the late timer does nothing.
    if (!starting_) return;
    note(DiagnosticEvent::adapterError, static_cast<std::int64_t>(PacketTunnelErrorCode::connectTimedOut));
    finishStart(tunnelError(PacketTunnelErrorCode::connectTimedOut));
    // The session's later DISCONNECTED event then runs finishStop through handleEvent.
    adapter().disconnect();
}

void PacketTunnelProvider::finishStart(std::optional<ProviderError> error) {
    if (startTimeout_) startTimeout_->cancel();
    startTimeout_.reset();
    // starting_ is cleared before the completion runs, so a second finishStart is a no-op and the
    // completion fires once.
    auto completion = std::exchange(starting_, std::nullopt);
    if (completion) (*completion)(std::move(error));
}

void PacketTunnelProvider::stop(ProviderStopReason reason, StopCompletion completion) {
    if (!completion) completion = [] {};
    note(DiagnosticEvent::providerStopRequested, rawValue(reason));
    // Later stops do not restart the disconnect; they only add their completion to the chain.
    if (stopping_) {
        // Chained: every completion is called, oldest first, when the session ends.
        stopping_ = [earlier = std::move(*stopping_), later = std::move(completion)] {
            earlier();
            later();
        };
        return;
    }
    // Nothing is starting or running, so the stop completes at once.
    if (!starting_ && !running_) {
        completion();
        return;
    }
    stopping_ = std::move(completion);
    // Answers a pending start with startCancelled; it does nothing when the session was already
    // running.
    finishStart(tunnelError(PacketTunnelErrorCode::startCancelled));
    // The stop completes through this timer if the adapter never reports DISCONNECTED. The event
    // is logged even when the provider is already gone.
    stopTimeout_ = loop_.postAfter(kStopTimeout, [weak = weak_from_this()] {
        note(DiagnosticEvent::providerStopTimedOut);
        if (auto self = weak.lock()) self->finishStop();
    });
    adapter().disconnect();
}

void PacketTunnelProvider::finishStop() {
    // Ending the tap's lease and dropping its counts on every stop keeps one session's traffic out
    // of the next.
    atlasFlow().reset();
    if (stopTimeout_) stopTimeout_->cancel();
    stopTimeout_.reset();
    running_ = false;
    setReasserting(false);
    // The stop completions are taken before they are called, so a repeated finishStop (event and
    // timer both firing) calls them only once.
    auto completion = std::exchange(stopping_, std::nullopt);
    note(DiagnosticEvent::providerStopped);
    if (completion) (*completion)();
}

// ---- adapter events and errors -------------------------------------------------------

bool PacketTunnelProvider::isCurrent(const OpenVpnAdapter* reporter, OpenVpnSessionId session) const noexcept {
    return reporter == adapter_.get() && session == session_;
}

void PacketTunnelProvider::onAdapterEvent(OpenVpnAdapter& adapter, OpenVpnSessionId session,
                                          OpenVpnAdapterEvent event, std::optional<std::string>) {
    // Everything happens on the main queue, in the order events arrive.
    auto self = weak_from_this().lock();
    if (!self) return;
    loop_.post([self = std::move(self), reporter = &adapter, session, event] {
        self->handleEvent(reporter, session, event);
    });
}

void PacketTunnelProvider::handleEvent(const OpenVpnAdapter* reporter, OpenVpnSessionId session,
                                       OpenVpnAdapterEvent event) {
    note(DiagnosticEvent::adapterEvent, rawValue(event));
    if (!isCurrent(reporter, session)) return;  // a session given up on and replaced since
    switch (event) {
    case OpenVpnAdapterEvent::disconnected: {
        // Read before finishStop clears running_. Only an unrequested end of a live tunnel is
        // reported to the system.
        const bool wasUp = running_ && !stopping_;
        finishStart(tunnelError(PacketTunnelErrorCode::disconnected));
        finishStop();
        if (wasUp) cancelTunnelWithError(tunnelError(PacketTunnelErrorCode::disconnected));
        break;
    }
    case OpenVpnAdapterEvent::connected:
        // A session counts as connected only while someone still wants it: a pending start or a
        // running tunnel, with no stop requested.
        if (!stopping_ && (starting_ || running_)) {
            running_ = true;
            setReasserting(false);
            finishStart(std::nullopt);
        } else {
            // Nobody waits for this session (a stop, a time-out or a fatal error came first).
            adapter_->disconnect();
        }
        break;
    case OpenVpnAdapterEvent::reconnecting:
        // Reasserting is shown only for a live tunnel; the connected event clears it again.
        if (running_ && !stopping_) setReasserting(true);
        break;
    default:
        break;
    }
}

void PacketTunnelProvider::onAdapterError(OpenVpnAdapter& adapter, OpenVpnSessionId session,
                                          const OpenVpnAdapterError& error) {
    const bool fatal = error.isFatal();
    note(DiagnosticEvent::adapterError, error.code, {{"fatal", fatal ? 1 : 0}});
    // Non-fatal errors are only logged.
    if (!fatal) return;
    auto self = weak_from_this().lock();
    if (!self) return;
    loop_.post([self = std::move(self), reporter = &adapter, session] { self->handleFatalError(reporter, session); });
}

void PacketTunnelProvider::handleFatalError(const OpenVpnAdapter* reporter, OpenVpnSessionId session) {
    if (!isCurrent(reporter, session)) return;
    const ProviderError error = tunnelError(PacketTunnelErrorCode::tunnelFailed);
    // During a start, the failure answers the start. The session is then disconnected, and its
    // DISCONNECTED event cleans up through handleEvent.
    if (starting_) {
        finishStart(error);
        adapter_->disconnect();
    } else if (running_ && !stopping_) {
        // Cleared first, so the DISCONNECTED that follows finds wasUp false and does not cancel
        // the tunnel a second time.
        running_ = false;
        cancelTunnelWithError(error);
        // The session must not outlive the provider's idea of it; its
        // DISCONNECTED then resets the tap like any other end.
        adapter_->disconnect();
    }
}

// ---- network settings and clock ticks (adapter's queue) -------------------------------

void PacketTunnelProvider::onAdapterNetworkSettings(OpenVpnAdapter&, OpenVpnSessionId,
                                                    std::optional<PacketTunnelNetworkSettings> settings,
                                                    NetworkSettingsCompletion completion) {
    // Every name goes to the tunnel's DNS servers, not only the pushed domains.
    if (settings && settings->dnsSettings) settings->dnsSettings->matchDomains = std::vector<std::string>{""};

    // Only counts and flags are logged, never addresses or server names; a null settings value is
    // logged as clearing.
    DiagnosticMetrics metrics;
    metrics.reserve(6);
    metrics.emplace_back("clearing", settings ? 0 : 1);
    metrics.emplace_back("mtu", settings && settings->mtu ? *settings->mtu : 0);
    metrics.emplace_back("ipv4Routes", settings && settings->ipv4Settings ? countOf(settings->ipv4Settings->includedRoutes) : 0);
    metrics.emplace_back("ipv4Exclusions",
                         settings && settings->ipv4Settings ? countOf(settings->ipv4Settings->excludedRoutes) : 0);
    metrics.emplace_back("ipv6Routes", settings && settings->ipv6Settings ? countOf(settings->ipv6Settings->includedRoutes) : 0);
    metrics.emplace_back("dnsServers",
                         settings && settings->dnsSettings ? static_cast<std::int64_t>(settings->dnsSettings->servers.size()) : 0);
    note(DiagnosticEvent::networkSettingsRequested, std::nullopt, metrics);

    // Shared so the SettingsAnswer lives as long as the host keeps the callback.
    auto answer = std::make_shared<SettingsAnswer>(std::move(completion));
    setTunnelNetworkSettings(std::move(settings),
                             [answer](std::optional<ProviderError> error) { answer->deliver(std::move(error)); });
}

// Runs on the adapter's queue at the configured tick interval. It only logs the adapter's counters
// and changes no state.
void PacketTunnelProvider::onAdapterClockTick(OpenVpnAdapter& adapter, OpenVpnSessionId) {
    const OpenVpnTransportStatistics transport = adapter.transportStatistics();
    const OpenVpnInterfaceStatistics tunnel = adapter.interfaceStatistics();

    std::int64_t lastReceiveAgeMs = -1;
    if (transport.lastPacketReceived) {
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(options_.wallClock() -
                                                                               *transport.lastPacketReceived);
        // An age below 1 ms, including a negative one when the wall clock reads earlier than the
        // timestamp, is logged as 0; -1 means no packet was received yet.
        lastReceiveAgeMs = age.count() < 1 ? 0 : age.count();
    }
    note(DiagnosticEvent::adapterTraffic, std::nullopt,
         {{"transportBytesIn", transport.bytesIn},
          {"transportBytesOut", transport.bytesOut},
          {"transportPacketsIn", transport.packetsIn},
          {"transportPacketsOut", transport.packetsOut},
          {"lastReceiveAgeMs", lastReceiveAgeMs},
          {"tunnelBytesIn", tunnel.bytesIn},
          {"tunnelBytesOut", tunnel.bytesOut},
          {"tunnelPacketsIn", tunnel.packetsIn},
          {"tunnelPacketsOut", tunnel.packetsOut},
          {"tunnelErrorsIn", tunnel.errorsIn},
          {"tunnelErrorsOut", tunnel.errorsOut}});
}

// ---- application messages (main queue) -----------------------------------------------------

void PacketTunnelProvider::message(const std::vector<std::uint8_t>& bytes, MessageCompletion completion) {
    // The stop message resets the tap even when no completion is given.
    if (equals(bytes, kTrafficStopMessage)) atlasFlow().reset();
    // The traffic message is answered only while a session runs and no stop is pending; otherwise
    // the answer is none.
    const bool answer = equals(bytes, kTrafficMessage) && running_ && !stopping_;
    // Without a completion no snapshot is taken, so the lease is not renewed.
    if (!completion) return;
    if (answer) {
        // Each answered request renews the tap's recording lease; none is returned when encoding
        // fails.
        completion(atlasFlow().snapshot());
    } else {
        completion(std::nullopt);
    }
}

}  // namespace halvo
