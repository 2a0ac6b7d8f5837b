#pragma once

// The OpenVPN client adapter over the openvpn 2.6 daemon.
//
// apply() evaluates the profile against ProfilePolicy's allow-list; a
// refused profile returns kOpenVpnConfigurationFailure and leaves no profile
// to connect with. Each connect() runs
// one daemon as a child of the adapter's queue thread:
//
//   openvpn --config <private folder>/profile.ovpn   (the accepted profile, 0600, folder 0700)
//           --management <folder>/management unix --management-client
//           --management-hold --management-query-passwords --auth-nocache
//           --ifconfig-noexec --route-noexec --dev tun --disable-dco
//           --script-security 2 --up "<halvo-openvpn-up> <folder>/up" --verb 3
//           [--persist-tun, when the configuration asks to keep the device]
//
// The adapter listens on both sockets before the daemon starts and accepts
// only the daemon itself (management) and a child of the daemon (the
// up-helper), by their peer credentials. Over management it releases the
// hold and follows states, byte counts, fatal messages and password
// requests; the up-helper hands it the pushed settings, which go to the
// delegate, and waits for the delegate's completion before the daemon goes
// on. The folder is removed when the session ends.
//
// Events: CONNECTING and AUTH -> connecting, WAIT and TCP_CONNECT -> wait,
// RESOLVE, AUTH_PENDING, GET_CONFIG, ASSIGN_IP, ADD_ROUTES, CONNECTED and
// RECONNECTING by name, any other state (EXITING ...) -> unknown;
// DISCONNECTED when the daemon has ended and been reaped (after the network
// settings were torn down, if they had been applied).
//
// Errors (all fatal unless noted): 2 a password was asked for (none is ever
// given), 15 the packet capture on the device failed (not fatal: the
// tunnel works, only the tap is blind), 20 the delegate could not apply or
// tear down the settings, 74 the daemon ended with a failure status without
// saying why, and the codes of DaemonOpenVpnErrorCode below.
//
// Statistics: interface counters of the daemon's device (the kernel's
// counters, read through /proc/<daemon>/net/dev so that they come from the
// daemon's network namespace); transport bytes from >BYTECOUNT (kept
// growing across the daemon's reconnections), no transport packet counts
// (the daemon reports none), and the last-receive time is when the inbound
// byte count last grew.
//
// Threads: the adapter's serial queue is a MainLoop: by default a thread of
// its own, or one given in the options (tests pass a virtual-clock loop).
// Every delegate callback comes on it; connect, disconnect, apply and the
// statistics may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/OpenVpnAdapter/OpenVpnAdapter.h"
#include "Platform/OpenVpnAdapter/ProfilePolicy.h"
#include "Platform/OpenVpnAdapter/TunnelDeviceMirror.h"
#include "Platform/Runtime/MainLoop.h"

namespace halvo {

// The daemon adapter's own error codes (beyond the shared ones).
enum DaemonOpenVpnErrorCode : std::int64_t {
    kDaemonNotStarted = 30,            // private folder, sockets or the daemon itself could not be set up
    kDaemonManagementFailure = 31,     // the daemon did not open its management channel in time
    kDaemonFatal = 32,                 // the daemon reported a fatal error
    kDaemonAuthenticationFailed = 33,  // the server refused the client's credentials
    kDaemonConnectedWithErrors = 34,   // connected, but the daemon met errors on the way (not fatal)
};

// The up-helper next to the running program: "<dir of /proc/self/exe>/halvo-openvpn-up".
[[nodiscard]] std::string defaultOpenVpnUpHelperPath();

class DaemonOpenVpnAdapter final : public OpenVpnAdapter {
public:
    struct Options {
        std::string openvpnProgram = "/usr/sbin/openvpn";
        // Default: defaultOpenVpnUpHelperPath().
        std::string upHelperProgram;
        // Where the private session folders are made; default: $RUNTIME_DIRECTORY,
        // else $XDG_RUNTIME_DIR, else /tmp. No blanks or quotes in the path.
        std::string runtimeDirectory;
        // The flow the host hands the provider; when set, the adapter
        // captures the device's packets and feeds the tap through it, and
        // tells it the session's device.
        std::shared_ptr<TunnelDeviceMirror> mirror;
        // The adapter's serial queue; none: a thread of its own with a real loop.
        MainLoop* loop = nullptr;
        // How long the delegate may take to apply or tear down settings.
        std::chrono::milliseconds settingsTimeout{30'000};
        // How long the daemon may take to open its management channel.
        std::chrono::milliseconds managementTimeout{10'000};
        // Ending a session: the management "signal SIGTERM" first, SIGTERM
        // after `terminateAfter`, SIGKILL after `killAfter`.
        std::chrono::milliseconds terminateAfter{2'000};
        std::chrono::milliseconds killAfter{5'000};
        // Wall clock of the last-receive time; default: system clock.
        std::function<std::chrono::system_clock::time_point()> wallClock;
    };

    [[nodiscard]] static std::shared_ptr<DaemonOpenVpnAdapter> create(Options options);
    [[nodiscard]] static std::shared_ptr<DaemonOpenVpnAdapter> create();
    // Ends a running daemon at once (SIGKILL) and reaps it; no callbacks
    // follow. With a loop from the options, destroy it on that loop's thread.
    ~DaemonOpenVpnAdapter() override;
    DaemonOpenVpnAdapter(const DaemonOpenVpnAdapter&) = delete;
    DaemonOpenVpnAdapter& operator=(const DaemonOpenVpnAdapter&) = delete;

    // ---- OpenVpnAdapter ------------------------------------------------------
    void setDelegate(std::weak_ptr<OpenVpnAdapterDelegate> delegate) override;
    Result<OpenVpnAdapterEvaluation, OpenVpnAdapterError> apply(const OpenVpnAdapterConfiguration& configuration) override;
    OpenVpnSessionId connect(std::shared_ptr<PacketFlow> flow) override;
    void disconnect() override;
    OpenVpnInterfaceStatistics interfaceStatistics() const override;
    OpenVpnTransportStatistics transportStatistics() const override;

    // Why the last apply() refused its profile (for diagnostics and tests).
    [[nodiscard]] std::optional<ProfileRefusal> lastRefusal() const;

private:
    class Engine;
    explicit DaemonOpenVpnAdapter(Options options);

    MainLoop* ownLoop_ = nullptr;  // owned by the engine
    std::thread thread_;
    std::shared_ptr<Engine> engine_;
};

// What an extension host needs to run providers over the daemon adapter:
// `packetFlow` is the flow the host hands the provider (and whose device()
// names the tunnel device to apply settings to); `makeAdapter` makes
// adapters that feed it. `options.mirror` is set to `packetFlow`.
struct DaemonOpenVpnAdapterSetup {
    std::shared_ptr<TunnelDeviceMirror> packetFlow;
    OpenVpnAdapterFactory makeAdapter;
};
[[nodiscard]] DaemonOpenVpnAdapterSetup makeDaemonOpenVpnAdapterSetup(DaemonOpenVpnAdapter::Options options);

}  // namespace halvo
