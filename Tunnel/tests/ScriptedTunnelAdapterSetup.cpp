// The adapter of the test build of the extension program
// (HalvoVpnSystemTunnelScripted): the scripted adapter, following the
// scenario named by HALVO_TEST_TUNNEL_SCENARIO. Linked only into that test
// program; the shipped program has no such switch.
//
//   connect (default)  sessions request network settings and connect
//   hang               sessions never connect; a disconnect ends them
//   credentials        profiles need a user name and password
//   fail               sessions fail with a fatal error

#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/OpenVpnAdapter/tests/ScriptedOpenVpnAdapter.h"
#include "Tunnel/TunnelAdapterSetup.h"

namespace halvo {
namespace {

PacketTunnelNetworkSettings scriptedSettings() {
    PacketTunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = "198.51.100.7";
    IPv4Settings ipv4;
    ipv4.addresses = {"10.8.0.2"};
    ipv4.subnetMasks = {"255.255.255.0"};
    ipv4.includedRoutes = std::vector<IPv4Route>{IPv4Route::defaultRoute()};
    settings.ipv4Settings = ipv4;
    DNSSettings dns;
    dns.servers = {"10.8.0.1"};
    settings.dnsSettings = dns;
    settings.mtu = 1500;
    return settings;
}

// Sessions that never come up. A disconnect ends every open session, each
// reported DISCONNECTED from a thread of the adapter's own, as a real
// client reports a session it gave up on.
class StallingAdapter final : public OpenVpnAdapter {
public:
    ~StallingAdapter() override {
        std::vector<std::thread> reporters;
        {
            std::lock_guard lock(mutex_);
            reporters.swap(reporters_);
        }
        for (auto& reporter : reporters) reporter.join();
    }

    void setDelegate(std::weak_ptr<OpenVpnAdapterDelegate> delegate) override {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }
    Result<OpenVpnAdapterEvaluation, OpenVpnAdapterError> apply(const OpenVpnAdapterConfiguration&) override {
        return OpenVpnAdapterEvaluation{true};
    }
    OpenVpnSessionId connect(std::shared_ptr<PacketFlow>) override {
        std::lock_guard lock(mutex_);
        open_.push_back(++latest_);
        return latest_;
    }
    void disconnect() override {
        std::lock_guard lock(mutex_);
        if (open_.empty()) return;
        std::vector<OpenVpnSessionId> ending;
        ending.swap(open_);
        reporters_.emplace_back([this, ending, delegate = delegate_] {
            auto target = delegate.lock();
            if (!target) return;
            for (OpenVpnSessionId id : ending)
                target->onAdapterEvent(*this, id, OpenVpnAdapterEvent::disconnected, std::nullopt);
        });
    }
    OpenVpnInterfaceStatistics interfaceStatistics() const override { return {}; }
    OpenVpnTransportStatistics transportStatistics() const override { return {}; }

private:
    std::mutex mutex_;
    std::weak_ptr<OpenVpnAdapterDelegate> delegate_;
    std::vector<OpenVpnSessionId> open_;
    OpenVpnSessionId latest_ = 0;
    std::vector<std::thread> reporters_;
};

}  // namespace

TunnelAdapterSetup tunnelAdapterSetup() {
    const char* named = std::getenv("HALVO_TEST_TUNNEL_SCENARIO");
    const std::string_view scenario = named ? named : "connect";
    TunnelAdapterSetup setup;
    if (scenario == "hang") {
        setup.makeAdapter = [] { return std::make_shared<StallingAdapter>(); };
        return setup;
    }
    ScriptedOpenVpnAdapter::Script script;
    script.automatic = true;
    script.eventsBeforeConnected = {OpenVpnAdapterEvent::resolve, OpenVpnAdapterEvent::connecting};
    script.sessionSettings = scriptedSettings();
    script.settingsTimeout = std::chrono::milliseconds(5'000);
    if (scenario == "credentials") script.autologin = false;
    if (scenario == "fail") script.sessionError = OpenVpnAdapterError::make(kOpenVpnUnknownSessionError, true);
    setup.makeAdapter = [script] { return std::make_shared<ScriptedOpenVpnAdapter>(script); };
    return setup;
}

}  // namespace halvo
