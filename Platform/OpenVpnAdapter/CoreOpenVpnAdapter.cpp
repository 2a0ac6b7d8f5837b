#include "Platform/OpenVpnAdapter/CoreOpenVpnAdapter.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <client/ovpncli.hpp>
#include <openvpn/common/stop.hpp>
#include <openvpn/error/error.hpp>

#include "Platform/OpenVpnAdapter/CoreNetworkSettingsBuilder.h"
#include "Platform/OpenVpnAdapter/CorePacketChannel.h"
#include "Platform/OpenVpnAdapter/CoreSocketProtect.h"
#include "Platform/OpenVpnAdapter/CoreTunClient.h"

namespace halvo {

namespace api = openvpn::ClientAPI;

std::int64_t coreOpenVpnErrorCode(std::string_view name) {
    // Requests for something we never hold (the provider refuses profiles
    // that need a user name and password before they connect).
    if (name == "NEED_CREDS" || name == "DYNAMIC_CHALLENGE" || name == "PROXY_NEED_CREDS") {
        return kOpenVpnCredentialsFailure;
    }
    for (std::size_t code = 3; code <= 73 && code < openvpn::Error::N_ERRORS; ++code) {
        if (name == openvpn::Error::name(code)) return static_cast<std::int64_t>(code);
    }
    return kOpenVpnUnknownSessionError;
}

namespace {

using Clock = std::chrono::steady_clock;

class Engine;

// The delegate's answer to one settings request, from any thread; the
// first answer holds.
struct SettingsAnswer {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::optional<PlatformError>> value;

    void give(std::optional<PlatformError> error) {
        std::lock_guard lock(mutex);
        if (value) return;
        value = std::move(error);
        done.notify_all();
    }
};

struct Session {
    OpenVpnSessionId id = 0;
    // The packet path of the flow the session was connected over.
    std::shared_ptr<CorePacketChannel> channel;
    api::Config config;
    bool cancelled = false;  // guarded by the engine's mutex
    // Only the adapter's thread touches these.
    bool settingsApplied = false;
    bool fatalReported = false;
};

// One session's client of the core. Lives on the adapter's thread for the
// length of its connect().
class CoreClient final : public api::OpenVPNClient, private CoreTunnelHost {
public:
    CoreClient(Engine& engine, Session& session) : engine_(engine), session_(session) {}

    // Ends the session; any thread, also before connect() has begun.
    void requestStop() { stop_.stop(); }

    // ---- the core's callbacks ----------------------------------------------
    // A transport socket that cannot be kept outside the tunnel still
    // tries: on a first connect nothing of ours covers its path.
    bool socket_protect(openvpn_io::detail::socket_type socket, std::string remote, bool) override {
        (void)protectTransportSocket(socket, remote, lastServer_);
        return true;
    }
    bool pause_on_connection_timeout() override { return false; }
    void event(const api::Event& event) override;
    void acc_event(const api::AppCustomControlMessageEvent&) override {}
    void log(const api::LogInfo&) override {}  // the core's log lines are not kept
    void external_pki_cert_request(api::ExternalPKICertRequest& request) override {
        request.error = true;
        request.errorText = "no external certificate store";
    }
    void external_pki_sign_request(api::ExternalPKISignRequest& request) override {
        request.error = true;
        request.errorText = "no external certificate store";
    }
    void clock_tick() override;

    // ---- tunnel builder ----------------------------------------------------
    bool tun_builder_new() override {
        builder_.reset();
        return true;
    }
    bool tun_builder_set_layer(int layer) override { return layer == 3; }
    bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override {
        lastServer_ = address;
        return builder_.setRemoteAddress(address, ipv6);
    }
    bool tun_builder_add_address(const std::string& address, int prefixLength, const std::string&, bool ipv6,
                                 bool) override {
        return builder_.addAddress(address, prefixLength, ipv6);
    }
    bool tun_builder_set_route_metric_default(int) override { return true; }
    bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) override {
        // The core's redirect-gateway flags (RedirectGatewayFlags; its
        // header cannot be included on its own): enabled, rerouting, and
        // the families asked for.
        constexpr unsigned int kEnable = 1u << 0, kReroute = 1u << 1, kIPv4 = 1u << 8, kIPv6 = 1u << 9;
        const bool redirect = (flags & (kEnable | kReroute)) == (kEnable | kReroute);
        builder_.rerouteGateway(ipv4, ipv6);
        builder_.setRedirectRequested(redirect && (flags & kIPv4) != 0, redirect && (flags & kIPv6) != 0);
        return true;
    }
    bool tun_builder_add_route(const std::string& address, int prefixLength, int, bool ipv6) override {
        return builder_.addRoute(address, prefixLength, ipv6);
    }
    bool tun_builder_exclude_route(const std::string& address, int prefixLength, int, bool ipv6) override {
        return builder_.excludeRoute(address, prefixLength, ipv6);
    }
    bool tun_builder_set_dns_options(const openvpn::DnsOptions& dns) override {
        std::vector<std::string> servers;
        for (const auto& [priority, server] : dns.servers) {
            for (const auto& address : server.addresses) servers.push_back(address.address);
        }
        std::vector<std::string> domains;
        for (const auto& domain : dns.search_domains) domains.push_back(domain.domain);
        builder_.setDns(std::move(servers), std::move(domains));
        return true;
    }
    bool tun_builder_set_mtu(int mtu) override { return builder_.setMtu(mtu); }
    bool tun_builder_set_session_name(const std::string&) override { return true; }
    // Proxy and WINS settings a server may push are not ours to apply; the
    // tunnel works without them.
    bool tun_builder_add_proxy_bypass(const std::string&) override { return true; }
    bool tun_builder_set_proxy_auto_config_url(const std::string&) override { return true; }
    bool tun_builder_set_proxy_http(const std::string&, int) override { return true; }
    bool tun_builder_set_proxy_https(const std::string&, int) override { return true; }
    bool tun_builder_add_wins_server(const std::string&) override { return true; }
    bool tun_builder_set_allow_family(int family, bool allow) override {
        if (family == AF_INET || family == AF_INET6) builder_.setAllowFamily(family == AF_INET6, allow);
        return true;
    }
    bool tun_builder_set_allow_local_dns(bool) override { return true; }
    bool tun_builder_persist() override { return session_.config.tunPersist; }
    void tun_builder_establish_lite() override {}

    // ---- the session's tun client (external tun factory) -------------------
    openvpn::TunClientFactory* new_tun_factory(const openvpn::ExternalTun::Config& config,
                                               const openvpn::OptionList&) override {
        return makeCoreTunClientFactory(config, *this, session_.channel);
    }

protected:
    openvpn::Stop* get_async_stop() override { return &stop_; }

private:
    openvpn::TunBuilderBase& tunnelBuilder() override { return *this; }
    bool establishTunnel() override;
    void teardownTunnel() override;

    Engine& engine_;
    Session& session_;
    std::string lastServer_;  // kept outside the tunnel by its settings
    CoreNetworkSettingsBuilder builder_;
    openvpn::Stop stop_;
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(OpenVpnAdapter& owner, CoreOpenVpnAdapterOptions options) : owner_(owner), options_(options) {}

    void start() {
        auto self = shared_from_this();
        worker_ = std::thread([self] { self->run(); });
    }

    // Ends the running session and forgets the waiting ones; no callback
    // comes after this returns (unless it is called on the adapter's own
    // thread, which then winds down by itself).
    void shutdown() {
        {
            std::lock_guard lock(mutex_);
            shuttingDown_ = true;
            waiting_.clear();
            // What the running session still says while it winds down goes
            // nowhere; a settings request is answered as failed at once,
            // also one that waits now.
            delegate_.reset();
            if (pendingAnswer_) {
                pendingAnswer_->give(PlatformError{kOpenVpnAdapterErrorDomain, kOpenVpnNetworkSettingsFailure,
                                                   "the adapter is going away"});
            }
            if (client_) client_->requestStop();
        }
        wake_.notify_all();
        if (worker_.joinable()) {
            if (worker_.get_id() == std::this_thread::get_id()) {
                worker_.detach();
            } else {
                worker_.join();
            }
        }
    }

    void setDelegate(std::weak_ptr<OpenVpnAdapterDelegate> delegate) {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }

    Result<OpenVpnAdapterEvaluation, OpenVpnAdapterError> apply(const OpenVpnAdapterConfiguration& configuration) {
        api::Config config;
        const auto& bytes = configuration.fileContent;
        // The content is zero-terminated text: it ends at the first zero byte.
        std::size_t length = 0;
        while (length < bytes.size() && bytes[length] != 0) ++length;
        // The core counts a profile's bytes towards a fixed limit of its own
        // (reaching it refuses the profile) and offers no way to raise it.
        // Refuse such a profile here, named as such, before it is copied or
        // parsed; a session could never start with it.
        const auto coreLimit = static_cast<std::size_t>(api::OpenVPNClientHelper::max_profile_size());
        if (length >= coreLimit) {
            std::lock_guard lock(mutex_);
            config_.reset();
            return failure(OpenVpnAdapterError::make(
                kOpenVpnConfigurationFailure, false,
                "the profile has " + std::to_string(length) + " bytes; the OpenVPN core accepts fewer than " +
                    std::to_string(coreLimit)));
        }
        config.content.assign(reinterpret_cast<const char*>(bytes.data()), length);
        config.tunPersist = configuration.tunPersist;
        config.clockTickMS = configuration.clockTickIntervalMs > 0
                                 ? static_cast<unsigned int>(configuration.clockTickIntervalMs)
                                 : 0;
        config.googleDnsFallback = false;
        config.autologinSessions = true;
        config.retryOnAuthFailed = false;
        config.dco = false;

        api::OpenVPNClientHelper helper;
        const api::EvalConfig evaluation = helper.eval_config(config);
        std::lock_guard lock(mutex_);
        if (evaluation.error) {
            config_.reset();
            return failure(OpenVpnAdapterError::make(kOpenVpnConfigurationFailure, false, evaluation.message));
        }
        config_ = std::move(config);
        return OpenVpnAdapterEvaluation{evaluation.autologin};
    }

    OpenVpnSessionId connect(std::shared_ptr<PacketFlow> flow) {
        std::shared_ptr<CorePacketChannel> startNow;
        OpenVpnSessionId id = 0;
        {
            std::lock_guard lock(mutex_);
            id = ++lastSession_;
            if (!channel_ || channel_->flow() != flow) {
                channel_ = CorePacketChannel::make(std::move(flow), counters_);
                startNow = channel_;
            }
            auto session = std::make_shared<Session>();
            session->id = id;
            session->channel = channel_;
            if (config_) session->config = *config_;
            waiting_.push_back(std::move(session));
        }
        wake_.notify_all();
        if (startNow) startNow->start();
        return id;
    }

    void disconnect() {
        std::lock_guard lock(mutex_);
        for (auto& session : waiting_) session->cancelled = true;
        if (running_) running_->cancelled = true;
        if (client_) client_->requestStop();
    }

    OpenVpnInterfaceStatistics interfaceStatistics() const { return counters_->statistics(); }

    OpenVpnTransportStatistics transportStatistics() const {
        std::lock_guard lock(mutex_);
        if (client_) return fromCore(client_->transport_stats());
        return lastTransport_;
    }

    // ---- from the session's core client (adapter's thread) -----------------
    void onCoreEvent(Session& session, const api::Event& event) {
        if (event.error) {
            reportError(session, coreOpenVpnErrorCode(event.name), event.fatal, event.info);
            return;
        }
        // The adapter reports the end itself, once connect() has returned.
        if (event.name == "DISCONNECTED") return;
        if (auto d = delegate()) d->onAdapterEvent(owner_, session.id, openVpnAdapterEventNamed(event.name), event.info);
    }

    void onClockTick(Session& session) {
        if (auto d = delegate()) d->onAdapterClockTick(owner_, session.id);
    }

    // The session's one settings request for what the core asked of its
    // tunnel; false (the session's fatal error, the session stopping) when
    // the delegate did not apply them.
    bool establish(Session& session, CoreClient& client, const PacketTunnelNetworkSettings& settings) {
        if (session.fatalReported) return false;
        if (auto error = requestSettings(session, settings)) {
            reportError(session, kOpenVpnNetworkSettingsFailure, true, error->description);
            client.requestStop();
            return false;
        }
        session.settingsApplied = true;
        return true;
    }

    void teardown(Session& session) {
        if (!session.settingsApplied) return;
        session.settingsApplied = false;
        if (auto error = requestSettings(session, std::nullopt)) {
            reportError(session, kOpenVpnNetworkSettingsFailure, true, error->description);
        }
    }

private:
    static OpenVpnTransportStatistics fromCore(const api::TransportStats& stats) {
        OpenVpnTransportStatistics result;
        result.bytesIn = stats.bytesIn;
        result.bytesOut = stats.bytesOut;
        result.packetsIn = stats.packetsIn;
        result.packetsOut = stats.packetsOut;
        if (stats.lastPacketReceived >= 0) {
            // The core counts in binary milliseconds (1/1024 s).
            const auto age = std::chrono::microseconds(static_cast<std::int64_t>(stats.lastPacketReceived) * 1'000'000 / 1024);
            result.lastPacketReceived =
                std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::system_clock::now() - age);
        }
        return result;
    }

    std::shared_ptr<OpenVpnAdapterDelegate> delegate() const {
        std::lock_guard lock(mutex_);
        return delegate_.lock();
    }

    void reportError(Session& session, std::int64_t code, bool fatal, const std::string& description) {
        // After the first fatal error the session is over; what the core
        // says while it winds down adds nothing.
        if (session.fatalReported) return;
        if (fatal) session.fatalReported = true;
        if (auto d = delegate()) d->onAdapterError(owner_, session.id, OpenVpnAdapterError::make(code, fatal, description));
    }

    // Hands a request to the delegate and waits for its answer; none when
    // applied. No answer in time, or no delegate, is a failure.
    std::optional<PlatformError> requestSettings(Session& session,
                                                 std::optional<PacketTunnelNetworkSettings> settings) {
        auto answer = std::make_shared<SettingsAnswer>();
        auto d = delegate();
        if (!d) return PlatformError{kOpenVpnAdapterErrorDomain, kOpenVpnNetworkSettingsFailure, "no delegate"};
        {
            std::lock_guard lock(mutex_);
            pendingAnswer_ = answer;
        }
        d->onAdapterNetworkSettings(owner_, session.id, std::move(settings),
                                    [answer](std::optional<PlatformError> error) { answer->give(std::move(error)); });
        d.reset();
        const auto forget = [this] {
            std::lock_guard lock(mutex_);
            pendingAnswer_.reset();
        };
        std::unique_lock lock(answer->mutex);
        if (!answer->done.wait_for(lock, options_.settingsTimeout, [&] { return answer->value.has_value(); })) {
            lock.unlock();
            forget();
            return PlatformError{kOpenVpnAdapterErrorDomain, kOpenVpnNetworkSettingsFailure,
                                 "the network settings were not answered in time"};
        }
        auto value = *answer->value;
        lock.unlock();
        forget();
        return value;
    }

    void run() {
        for (;;) {
            std::shared_ptr<Session> session;
            releaseFinishedClients();
            {
                std::unique_lock lock(mutex_);
                const auto ready = [&] { return shuttingDown_ || !waiting_.empty(); };
                if (finished_.empty()) {
                    wake_.wait(lock, ready);
                } else if (!wake_.wait_until(lock, finished_.front().first, ready)) {
                    continue;
                }
                if (shuttingDown_) return;
                session = waiting_.front();
                waiting_.pop_front();
                running_ = session;
            }
            runSession(*session);
            {
                std::lock_guard lock(mutex_);
                running_.reset();
            }
            if (auto d = delegate()) d->onAdapterEvent(owner_, session->id, OpenVpnAdapterEvent::disconnected, std::nullopt);
        }
    }

    void runSession(Session& session) {
        auto client = std::make_unique<CoreClient>(*this, session);
        {
            std::lock_guard lock(mutex_);
            if (session.cancelled || shuttingDown_) return;
            client_ = client.get();
        }
        const api::EvalConfig evaluation = client->eval_config(session.config);
        api::Status status;
        if (evaluation.error) {
            status.error = true;
            reportError(session, kOpenVpnConfigurationFailure, true, evaluation.message);
        } else {
            status = client->connect();
        }
        // A session may end without the core tearing its tunnel down; and no
        // packet goes to its io_context, which goes with the client.
        session.channel->attach(nullptr);
        teardown(session);
        if (status.error) {
            reportError(session, status.status.empty() ? kOpenVpnUnknownSessionError : coreOpenVpnErrorCode(status.status),
                        true, status.message);
        }
        {
            std::lock_guard lock(mutex_);
            lastTransport_ = fromCore(client->transport_stats());
            client_ = nullptr;
        }
        finished_.emplace_back(Clock::now() + kFinishedClientLinger, std::move(client));
    }

    void releaseFinishedClients() {
        while (!finished_.empty() && finished_.front().first <= Clock::now()) finished_.pop_front();
    }

    // A client whose connect() has returned is kept a while before it goes:
    // the core resolves names on detached threads that may still post their
    // answer into the client's event loop after a stop, and the loop dies
    // with the client. A lookup ends within the resolver's own time-out.
    static constexpr std::chrono::seconds kFinishedClientLinger{30};

    OpenVpnAdapter& owner_;
    const CoreOpenVpnAdapterOptions options_;
    const std::shared_ptr<PacketFlowCounters> counters_ = std::make_shared<PacketFlowCounters>();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::weak_ptr<OpenVpnAdapterDelegate> delegate_;
    std::optional<api::Config> config_;
    std::deque<std::shared_ptr<Session>> waiting_;
    std::shared_ptr<Session> running_;
    CoreClient* client_ = nullptr;
    // Only the adapter's thread touches these (see kFinishedClientLinger).
    std::deque<std::pair<Clock::time_point, std::unique_ptr<CoreClient>>> finished_;
    std::shared_ptr<SettingsAnswer> pendingAnswer_;
    std::shared_ptr<CorePacketChannel> channel_;
    OpenVpnSessionId lastSession_ = 0;
    OpenVpnTransportStatistics lastTransport_;
    bool shuttingDown_ = false;
    std::thread worker_;
};

void CoreClient::event(const api::Event& event) { engine_.onCoreEvent(session_, event); }
void CoreClient::clock_tick() { engine_.onClockTick(session_); }
bool CoreClient::establishTunnel() { return engine_.establish(session_, *this, builder_.settings()); }
void CoreClient::teardownTunnel() { engine_.teardown(session_); }

class CoreOpenVpnAdapter final : public OpenVpnAdapter {
public:
    explicit CoreOpenVpnAdapter(CoreOpenVpnAdapterOptions options)
        : engine_(std::make_shared<Engine>(*this, options)) {
        engine_->start();
    }
    ~CoreOpenVpnAdapter() override { engine_->shutdown(); }
    CoreOpenVpnAdapter(const CoreOpenVpnAdapter&) = delete;
    CoreOpenVpnAdapter& operator=(const CoreOpenVpnAdapter&) = delete;

    void setDelegate(std::weak_ptr<OpenVpnAdapterDelegate> delegate) override { engine_->setDelegate(std::move(delegate)); }
    Result<OpenVpnAdapterEvaluation, OpenVpnAdapterError> apply(const OpenVpnAdapterConfiguration& configuration) override {
        return engine_->apply(configuration);
    }
    OpenVpnSessionId connect(std::shared_ptr<PacketFlow> flow) override { return engine_->connect(std::move(flow)); }
    void disconnect() override { engine_->disconnect(); }
    OpenVpnInterfaceStatistics interfaceStatistics() const override { return engine_->interfaceStatistics(); }
    OpenVpnTransportStatistics transportStatistics() const override { return engine_->transportStatistics(); }

private:
    std::shared_ptr<Engine> engine_;
};

}  // namespace

std::shared_ptr<OpenVpnAdapter> makeCoreOpenVpnAdapter(CoreOpenVpnAdapterOptions options) {
    return std::make_shared<CoreOpenVpnAdapter>(options);
}

}  // namespace halvo
