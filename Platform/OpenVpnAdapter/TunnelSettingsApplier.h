#pragma once

// Brings a session's network settings up on its tunnel device, and takes
// them down again: the host's side of the provider's settings requests. The
// device is made bare (down, with no addresses, routes or DNS of its own).
//
// A request with settings is checked as a whole first (nothing changes on
// a bad one), then, on the device the session uses now: no IPv6 address
// the kernel would make of its own (a new device), MTU and link up,
// addresses, the excluded routes (each installed on the path the kernel
// takes to it now, before the tunnel's routes cover it), the tunnel's
// routes, and DNS last (systemd-resolved's per-link settings when it runs
// and serves this network namespace, the resolver file otherwise). It replaces what an earlier request of
// this applier brought up: what both share stays in place, what only the
// new one has is added before what only the old one had is removed, so
// no gap opens. When a step fails, what this request added is removed
// again and the request fails with an error of kTunnelSettingsErrorDomain.
//
// Address families the settings block (and the tunnel does not carry)
// get unreachable default halves, after the excluded routes.
//
// A request without settings removes everything this applier brought up.
// The device and all it carried may already be gone with its owner; the
// excluded routes and DNS are still removed. It always goes through to the
// end and reports what could not be removed.
//
// What would outlive the process (routes not on the device, the resolver
// file or resolvconf(8) record) is written to the state file of
// TunnelStateFile in the state folder before each change, and taken out
// of it when undone. recoverLeftovers(), on a fresh applier, undoes what
// the file of an earlier, crashed process lists.
//
// Requests run on the caller's thread, one at a time, in the network
// namespace of that thread; each is answered before the call returns.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NetworkExtension/ProviderError.h"
#include "Platform/NetworkExtension/TunnelNetworkSettings.h"
#include "Platform/OpenVpnAdapter/ResolvConfFile.h"
#include "Platform/OpenVpnAdapter/ResolvedLinkDns.h"
#include "Platform/OpenVpnAdapter/RouteNetlink.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsApplierState.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsPlan.h"

namespace halvo {

// The private folder for state that must survive a crash or a reboot:
// $STATE_DIRECTORY (its first entry), else $RUNTIME_DIRECTORY (a service
// started by hand), else /var/lib/halvovpn.
[[nodiscard]] std::string defaultTunnelStateDirectory();

class TunnelSettingsApplier {
public:
    struct Options {
        ResolvConfFile::Options resolvConf;      // default state folder: defaultTunnelStateDirectory()
        ResolvedLinkDns::Options resolved;
    };

    // `device` names the session's device at the time of a request.
    using DeviceSource = std::function<std::optional<TunnelDevice>()>;

    TunnelSettingsApplier(DeviceSource device, Options options);
    explicit TunnelSettingsApplier(DeviceSource device);

    // Any thread; `completion` runs before this returns.
    void applySettings(const std::optional<PacketTunnelNetworkSettings>& settings, NetworkSettingsCompletion completion);

    [[nodiscard]] std::optional<PlatformError> apply(const PacketTunnelNetworkSettings& settings);
    [[nodiscard]] std::optional<PlatformError> tearDown();

    // Before any session of this applier: removes the routes an earlier
    // process recorded (each matched exactly: destination, device by
    // index and name, gateway, kind, and our routing protocol, so nothing
    // that is not ours goes), gives the resolver its original back and
    // withdraws a resolvconf(8) record, then removes the record. A record
    // that cannot be read is kept aside and reported; what could not be
    // undone stays recorded and is reported.
    [[nodiscard]] std::optional<PlatformError> recoverLeftovers();

private:
    enum class DnsKind { none, resolved, resolvConf };
    struct Applied {
        TunnelDevice device;
        std::vector<IpPrefix> addresses;
        std::vector<NetlinkRoute> tunnelRoutes;
        std::vector<NetlinkRoute> excludedRoutes;
        std::vector<NetlinkRoute> blockedRoutes;
        DnsKind dns = DnsKind::none;
    };

    [[nodiscard]] std::optional<PlatformError> applyLocked(const PacketTunnelNetworkSettings& settings);
    [[nodiscard]] std::optional<PlatformError> tearDownLocked();
    // Removes `what` (the parts of an earlier request no longer wanted);
    // texts of the failures that matter go to `failures`.
    void remove(RouteNetlinkSocket* netlink, const Applied& what, std::vector<std::string>& failures);
    [[nodiscard]] std::optional<PlatformError> removeDns(DnsKind kind, const TunnelDevice& device);

    // The state file follows each change that outlives the process.
    [[nodiscard]] std::optional<PlatformError> record(const NetlinkRoute& route);
    void forget(const NetlinkRoute& route);
    void saveLeftovers();

    DeviceSource device_;
    ResolvConfFile::Options resolvConfOptions_;
    TunnelStateFile state_;
    TunnelLeftovers leftovers_;
    ResolvConfFile resolvConf_;
    ResolvedLinkDns resolved_;
    std::mutex mutex_;
    std::optional<Applied> applied_;
};

}  // namespace halvo
