#include "Platform/OpenVpnAdapter/CoreTunClient.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The core's headers log through the client's log receiver, as in the
// core's own unit (the client drops the lines).
#include <client/ovpncli.hpp>
#define OPENVPN_LOG_CLASS openvpn::ClientAPI::LogReceiver
#define OPENVPN_LOG_INFO openvpn::ClientAPI::LogInfo
#include <openvpn/log/logthread.hpp>

#include <openvpn/tun/builder/capture.hpp>
#include <openvpn/tun/client/tunbase.hpp>
#include <openvpn/tun/client/tunprop.hpp>
#include <openvpn/tun/extern/config.hpp>

namespace halvo {
namespace {

using namespace openvpn;

// One batch read from the flow, copied into the core's own buffers (with
// the room around each packet the core needs to encrypt it in place).
struct Batch {
    std::vector<BufferAllocated> buffers;
    std::size_t size = 0;
};

// Takes the channel's batches for one tun client: copies them on the
// flow's read thread and posts them to the core's io_context.
class Sink final : public CorePacketSink, public std::enable_shared_from_this<Sink> {
public:
    Sink(openvpn_io::io_context& io, TunClientParent& parent, const Frame::Context& frame,
         std::shared_ptr<CorePacketChannel> channel)
        : io_(io), parent_(&parent), frame_(frame), channel_(std::move(channel)) {}

    bool deliver(std::span<const PacketBytes> packets) override {
        Lease lease(shared_from_this(), take());
        Batch& batch = *lease.batch;
        if (batch.buffers.size() < packets.size()) batch.buffers.resize(packets.size());
        batch.size = 0;
        for (const PacketBytes& packet : packets) {
            BufferAllocated& buffer = batch.buffers[batch.size];
            frame_.prepare(buffer);
            // Larger than the tunnel carries: the core would refuse it too.
            if (packet.empty() || packet.size() > buffer.max_size_tailroom(frame_.tailroom())) continue;
            buffer.write(packet.data(), packet.size());
            ++batch.size;
        }
        openvpn_io::post(io_, [lease = std::move(lease)]() mutable { lease.sink->run(*lease.batch); });
        return true;
    }

    // No packet reaches the core after this (the core's thread).
    void close() { parent_ = nullptr; }

private:
    // A batch on its way: back to the pool, and the channel told, when the
    // handler has run or was dropped with the io_context.
    struct Lease {
        std::shared_ptr<Sink> sink;
        std::unique_ptr<Batch> batch;
        Lease(std::shared_ptr<Sink> s, std::unique_ptr<Batch> b) : sink(std::move(s)), batch(std::move(b)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (!sink) return;
            sink->give(std::move(batch));
            sink->channel_->batchTaken();
        }
    };

    void run(Batch& batch) {
        for (std::size_t i = 0; i < batch.size; ++i) {
            // A packet may end the session (and with it this tun client).
            if (!parent_) return;
            parent_->tun_recv(batch.buffers[i]);
        }
    }

    std::unique_ptr<Batch> take() {
        std::lock_guard lock(poolMutex_);
        if (pool_.empty()) return std::make_unique<Batch>();
        auto batch = std::move(pool_.back());
        pool_.pop_back();
        return batch;
    }
    void give(std::unique_ptr<Batch> batch) {
        std::lock_guard lock(poolMutex_);
        pool_.push_back(std::move(batch));
    }

    openvpn_io::io_context& io_;
    TunClientParent* parent_;  // the core's thread only
    const Frame::Context frame_;
    const std::shared_ptr<CorePacketChannel> channel_;
    std::mutex poolMutex_;
    std::vector<std::unique_ptr<Batch>> pool_;
};

class Factory final : public TunClientFactory {
public:
    typedef RCPtr<Factory> Ptr;

    Factory(const ExternalTun::Config& config, CoreTunnelHost& host, std::shared_ptr<CorePacketChannel> channel)
        : tunProp_(config.tun_prop),
          frame_((*config.frame)[Frame::READ_TUN]),
          stats_(config.stats),
          persist_(config.tun_persist),
          host_(host),
          channel_(std::move(channel)) {}

    TunClient::Ptr new_tun_client_obj(openvpn_io::io_context& io, TunClientParent& parent, TransportClient*) override;

    bool supports_epoch_data() override { return true; }

    void finalize(const bool disconnected) override {
        if (!disconnected || !kept_) return;
        kept_ = false;
        keptOptions_.clear();
        keptState_.reset();
        host_.teardownTunnel();
    }

    // Sets the tunnel up for the pushed options, or keeps the one set up
    // before when tun-persist allows. False when the host could not apply
    // the settings.
    bool establish(const IP::Addr& server, const OptionList& options, TunProp::State::Ptr& state,
                   TunClientParent& parent) {
        std::string captured;
        if (persist_) {
            TunBuilderCapture::Ptr capture(new TunBuilderCapture());
            try {
                TunProp::configure_builder(capture.get(), nullptr, nullptr, server, tunProp_, options, nullptr, true);
                captured = capture->to_string();
            } catch (const std::exception&) {
                captured.clear();
            }
        }
        TunBuilderBase& builder = host_.tunnelBuilder();
        if (kept_ && !captured.empty() && captured == keptOptions_ && builder.tun_builder_persist()) {
            state = keptState_;
            builder.tun_builder_establish_lite();
            return true;
        }
        if (!builder.tun_builder_new()) throw Exception("tun_builder_new failed");
        parent.tun_pre_tun_config();
        TunProp::configure_builder(&builder, state.get(), stats_.get(), server, tunProp_, options, nullptr, false);
        kept_ = false;
        if (!host_.establishTunnel()) return false;
        if (!captured.empty()) {
            kept_ = true;
            keptOptions_ = std::move(captured);
            keptState_ = state;
        }
        return true;
    }

    // Whether the tunnel outlives the tun client that set it up.
    [[nodiscard]] bool keepsTunnel() const { return kept_; }

    CoreTunnelHost& host() { return host_; }
    const Frame::Context& frame() const { return frame_; }
    const std::shared_ptr<CorePacketChannel>& channel() const { return channel_; }

private:
    const TunProp::Config tunProp_;
    const Frame::Context frame_;
    const SessionStats::Ptr stats_;
    const bool persist_;
    CoreTunnelHost& host_;
    const std::shared_ptr<CorePacketChannel> channel_;
    // The tunnel set up with tun-persist, for the next tun client.
    bool kept_ = false;
    std::string keptOptions_;
    TunProp::State::Ptr keptState_;
};

class Client final : public TunClient {
public:
    Client(openvpn_io::io_context& io, TunClientParent& parent, Factory::Ptr factory)
        : io_(io), parent_(parent), factory_(std::move(factory)), state_(new TunProp::State()) {}

    ~Client() override { stopNow(); }

    void tun_start(const OptionList& options, TransportClient& transport, CryptoDCSettings&) override {
        if (sink_) return;
        halted_ = false;
        try {
            // Attached before the settings are applied, so the first packets
            // of the device (the kernel's own, as it goes up) reach the core.
            sink_ = std::make_shared<Sink>(io_, parent_, factory_->frame(), factory_->channel());
            factory_->channel()->attach(sink_);
            if (!factory_->establish(transport.server_endpoint_addr(), options, state_, parent_)) {
                stopNow();
                parent_.tun_error(Error::TUN_IFACE_CREATE, "the tunnel's settings could not be applied");
                return;
            }
            established_ = true;
            parent_.tun_connected();
        } catch (const std::exception& e) {
            stopNow();
            parent_.tun_error(Error::TUN_SETUP_FAILED, e.what());
        }
    }

    bool tun_send(BufferAllocated& buffer) override {
        if (halted_) return false;
        return factory_->channel()->write(PacketBytes(buffer.c_data(), buffer.size()));
    }

    std::string tun_name() const override { return "tun"; }
    std::string vpn_ip4() const override { return text(state_->vpn_ip4_addr); }
    std::string vpn_ip6() const override { return text(state_->vpn_ip6_addr); }
    std::string vpn_gw4() const override { return text(state_->vpn_ip4_gw); }
    std::string vpn_gw6() const override { return text(state_->vpn_ip6_gw); }
    int vpn_mtu() const override { return state_->mtu; }

    void set_disconnect() override {}
    void stop() override { stopNow(); }

    void apply_push_update(const OptionList& options, TransportClient& transport) override {
        stopNow();
        // Started again once the handlers of this turn have run.
        openvpn_io::post(io_, [self = Ptr(this), options, &transport] {
            CryptoDCSettings settings{};
            self->tun_start(options, transport, settings);
        });
    }

private:
    static std::string text(const IP::Addr& address) { return address.specified() ? address.to_string() : std::string(); }

    void stopNow() {
        halted_ = true;
        if (sink_) {
            factory_->channel()->detach(sink_.get());
            sink_->close();
            sink_.reset();
        }
        if (established_) {
            established_ = false;
            if (!factory_->keepsTunnel()) factory_->host().teardownTunnel();
        }
    }

    openvpn_io::io_context& io_;
    TunClientParent& parent_;
    const Factory::Ptr factory_;
    TunProp::State::Ptr state_;
    std::shared_ptr<Sink> sink_;
    bool established_ = false;
    bool halted_ = false;
};

TunClient::Ptr Factory::new_tun_client_obj(openvpn_io::io_context& io, TunClientParent& parent, TransportClient*) {
    return TunClient::Ptr(new Client(io, parent, Ptr(this)));
}

}  // namespace

openvpn::TunClientFactory* makeCoreTunClientFactory(const openvpn::ExternalTun::Config& config, CoreTunnelHost& host,
                                                    std::shared_ptr<CorePacketChannel> channel) {
    return new Factory(config, host, std::move(channel));
}

}  // namespace halvo
