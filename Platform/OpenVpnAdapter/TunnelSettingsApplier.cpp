#include "Platform/OpenVpnAdapter/TunnelSettingsApplier.h"

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Platform/OpenVpnAdapter/TunnelSettingsError.h"

namespace halvo {
namespace {

// What a removal may meet when the device, and all it carried, has gone
// with its owner, or the thing was removed by someone else already.
bool alreadyGone(int error) {
    return error == ENODEV || error == ESRCH || error == ENOENT || error == EADDRNOTAVAIL || error == ENXIO;
}

template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::string routeText(const NetlinkRoute& route) {
    if (route.unreachable) return "unreachable " + route.destination.text();
    std::string text = route.destination.text();
    if (route.gateway) text += " via " + route.gateway->addressText();
    return text;
}

// Whether the interface still exists under the name it had.
bool deviceStillThere(const TunnelDevice& device) {
    char name[IF_NAMESIZE] = {};
    return ::if_indextoname(static_cast<unsigned>(device.index), name) != nullptr && device.name == name;
}

std::string interfaceName(int index) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return std::string();
    return name;
}

bool mayBeResolverFile(const std::string& path, const ResolvConfFile::Options& options) {
    if (path == options.path) return true;
    if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos) return false;
    return std::any_of(options.linkTargetFolders.begin(), options.linkTargetFolders.end(), [&](const std::string& folder) {
        std::string prefix = folder;
        while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
        return path.size() > prefix.size() + 1 && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/';
    });
}

ResolvConfFile::Options withDefaults(ResolvConfFile::Options options) {
    if (options.stateDirectory.empty()) options.stateDirectory = defaultTunnelStateDirectory();
    return options;
}

}  // namespace

std::string defaultTunnelStateDirectory() {
    // The record and the resolver's original must outlive a reboot inside
    // a session, so the persistent folder comes first; the runtime one is
    // for a service started by hand without it.
    for (const char* variable : {"STATE_DIRECTORY", "RUNTIME_DIRECTORY"}) {
        if (const char* folder = std::getenv(variable); folder != nullptr && folder[0] == '/') {
            const std::string all(folder);
            return all.substr(0, all.find(':'));
        }
    }
    return "/var/lib/halvovpn";
}

TunnelSettingsApplier::TunnelSettingsApplier(DeviceSource device, Options options)
    : device_(std::move(device)),
      resolvConfOptions_(withDefaults(std::move(options.resolvConf))),
      state_(resolvConfOptions_.stateDirectory),
      resolvConf_(resolvConfOptions_),
      resolved_(std::move(options.resolved)) {}

TunnelSettingsApplier::TunnelSettingsApplier(DeviceSource device) : TunnelSettingsApplier(std::move(device), Options{}) {}

void TunnelSettingsApplier::applySettings(const std::optional<PacketTunnelNetworkSettings>& settings,
                                          NetworkSettingsCompletion completion) {
    std::optional<PlatformError> error = settings ? apply(*settings) : tearDown();
    if (completion) completion(std::move(error));
}

std::optional<PlatformError> TunnelSettingsApplier::apply(const PacketTunnelNetworkSettings& settings) {
    std::lock_guard lock(mutex_);
    return applyLocked(settings);
}

std::optional<PlatformError> TunnelSettingsApplier::tearDown() {
    std::lock_guard lock(mutex_);
    return tearDownLocked();
}

std::optional<PlatformError> TunnelSettingsApplier::record(const NetlinkRoute& route) {
    leftovers_.routes.push_back({route, route.unreachable ? std::string() : interfaceName(route.interfaceIndex)});
    if (auto error = state_.save(leftovers_)) {
        leftovers_.routes.pop_back();
        return error;
    }
    return std::nullopt;
}

void TunnelSettingsApplier::forget(const NetlinkRoute& route) {
    auto& routes = leftovers_.routes;
    routes.erase(std::remove_if(routes.begin(), routes.end(), [&](const TunnelLeftovers::Route& r) { return r.route == route; }),
                 routes.end());
}

void TunnelSettingsApplier::saveLeftovers() {
    // A record that lists more than is left only makes a later recovery
    // find some of it gone already.
    (void)state_.save(leftovers_);
}

std::optional<PlatformError> TunnelSettingsApplier::recoverLeftovers() {
    std::lock_guard lock(mutex_);
    if (applied_ || !leftovers_.empty()) {
        return tunnelSettingsError(kTunnelSettingsTeardownIncomplete, "Leftovers are recovered only before the first session.");
    }
    auto loaded = state_.load();
    if (!loaded) return loaded.error();
    if (!*loaded) return resolvConf_.restore();  // a copy from before there was a record
    TunnelLeftovers left = std::move(**loaded);
    std::vector<std::string> failures;

    if (!left.routes.empty()) {
        auto netlink = RouteNetlinkSocket::open();
        if (!netlink) {
            failures.push_back("routes: " + netlink.error().description);
        } else {
            std::vector<TunnelLeftovers::Route> kept;
            for (const auto& entry : left.routes) {
                // A device gone, or another one under that number now:
                // the route went with the device.
                if (!entry.route.unreachable && interfaceName(entry.route.interfaceIndex) != entry.interfaceName) continue;
                const int error = netlink->deleteRoute(entry.route);
                if (error == 0 || alreadyGone(error)) continue;
                failures.push_back("route " + routeText(entry.route) + ": " + std::strerror(error));
                kept.push_back(entry);
            }
            left.routes = std::move(kept);
        }
    }
    if (left.resolvconfInterface) {
        if (auto error = resolvConf_.removeResolvconfRecord(*left.resolvconfInterface)) {
            failures.push_back(error->description);
        } else {
            left.resolvconfInterface.reset();
        }
    }
    // Only the resolver file itself, or the file it links to where such a
    // target may lie: a damaged record cannot send the restore elsewhere.
    if (left.resolverFile && !mayBeResolverFile(*left.resolverFile, resolvConfOptions_)) {
        failures.push_back("the recorded resolver file " + *left.resolverFile + " is not one this service writes");
        left.resolverFile.reset();
    }
    if (left.resolverFile) {
        auto options = resolvConfOptions_;
        options.path = *left.resolverFile;
        ResolvConfFile file(options);
        if (auto error = file.restore()) {
            failures.push_back(error->description);
        } else {
            left.resolverFile.reset();
        }
    }
    if (auto error = state_.save(left)) failures.push_back(error->description);
    if (failures.empty()) return std::nullopt;
    std::string text = "Not everything an earlier run of the tunnel left could be removed:";
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i == 0 ? " " : "; ") + failures[i];
    return tunnelSettingsError(kTunnelSettingsTeardownIncomplete, text + ".");
}

std::optional<PlatformError> TunnelSettingsApplier::applyLocked(const PacketTunnelNetworkSettings& settings) {
    auto plan = planTunnelSettings(settings, device_ ? device_() : std::nullopt);
    if (!plan) return plan.error();
    TunnelDevice device = plan->device;
    if (device.index <= 0) device.index = static_cast<int>(::if_nametoindex(device.name.c_str()));
    if (device.index <= 0) {
        return tunnelSettingsError(kTunnelSettingsNoDevice, "The tunnel device " + device.name + " does not exist.");
    }
    // A resolver file an earlier run left pointing at its tunnel gets its
    // original back, whichever way DNS goes now (a write does it itself).
    if (!resolvConf_.active() && !(plan->dns && !resolved_.available())) (void)resolvConf_.restore();
    auto netlink = RouteNetlinkSocket::open();
    if (!netlink) {
        return tunnelSettingsError(kTunnelSettingsSystemUnavailable,
                                   "The system's routing interface cannot be used: " + netlink.error().description + ".");
    }

    const Applied* before = applied_ ? &*applied_ : nullptr;
    const bool sameDevice = before != nullptr && before->device == device;
    Applied next{device, {}, {}, {}, {}, DnsKind::none};
    Applied added{device, {}, {}, {}, {}, DnsKind::none};  // undone when a later step fails
    auto fail = [&](TunnelSettingsErrorCode code, const std::string& what, int error) {
        std::vector<std::string> ignored;
        remove(&*netlink, added, ignored);
        if (!sameDevice) (void)netlink->setLink(device.index, std::nullopt, false);
        return std::optional<PlatformError>(tunnelSettingsError(code, what + ": " + std::strerror(error) + "."));
    };

    // The device carries what the settings give it and nothing of the
    // kernel's own: with a link-local address of its own the kernel would
    // send router solicitations through the tunnel, to a far end that is no
    // router, for as long as the device is up. Set before the link comes up,
    // when that address would be made; a kernel without IPv6 makes none.
    if (!sameDevice) {
        const int error = netlink->disableIPv6AddressGeneration(device.index);
        if (error == ENODEV) return tunnelSettingsError(kTunnelSettingsNoDevice, "The tunnel device " + device.name + " is gone.");
        if (error != 0 && error != EAFNOSUPPORT) {
            return fail(kTunnelSettingsLinkFailed,
                        "The tunnel device " + device.name + " could not be kept from making IPv6 addresses of its own", error);
        }
    }
    if (const int error = netlink->setLink(device.index, plan->mtu, true); error != 0) {
        if (error == ENODEV) return tunnelSettingsError(kTunnelSettingsNoDevice, "The tunnel device " + device.name + " is gone.");
        const std::string mtu = plan->mtu ? " with MTU " + std::to_string(*plan->mtu) : std::string();
        return fail(kTunnelSettingsLinkFailed, "The tunnel device " + device.name + " could not be brought up" + mtu, error);
    }

    for (const IpPrefix& address : plan->addresses) {
        next.addresses.push_back(address);
        if (sameDevice && contains(before->addresses, address)) continue;
        if (const int error = netlink->addAddress(device.index, address); error != 0) {
            return fail(kTunnelSettingsAddressFailed, "The address " + address.text() + " could not be set on " + device.name, error);
        }
        added.addresses.push_back(address);
    }

    // Before the tunnel's routes exist, the kernel still answers with the
    // path outside the tunnel.
    for (const IpPrefix& destination : plan->excludedRoutes) {
        if (before != nullptr) {
            auto kept = std::find_if(before->excludedRoutes.begin(), before->excludedRoutes.end(),
                                     [&](const NetlinkRoute& r) { return r.destination == destination; });
            if (kept != before->excludedRoutes.end()) {
                next.excludedRoutes.push_back(*kept);
                continue;
            }
        }
        auto path = netlink->lookupRoute(destination);
        if (!path) {
            // Unreachable now (no route, or an unreachable, prohibit or
            // blackhole route, answered with EHOSTUNREACH, EACCES or
            // EINVAL): there is no path outside to keep it on.
            const int e = path.error();
            if (e == ENETUNREACH || e == EHOSTUNREACH || e == EACCES || e == EINVAL) continue;
            return fail(kTunnelSettingsRouteFailed, "The path to " + destination.addressText() + " could not be looked up", path.error());
        }
        // Local, blackhole, unreachable or prohibited: nothing leaves
        // beside the tunnel either way.
        if (path->type != RTN_UNICAST || path->outputInterface <= 0) continue;
        // Our tunnel is in the way (a session that reconnects to another
        // server keeps its routes up): the path outside is the one an
        // earlier excluded route of the same family was found on.
        if (before != nullptr && (path->outputInterface == device.index || path->outputInterface == before->device.index)) {
            auto outside = std::find_if(before->excludedRoutes.begin(), before->excludedRoutes.end(), [&](const NetlinkRoute& r) {
                return r.destination.ipv6 == destination.ipv6 && r.interfaceIndex != device.index &&
                       r.interfaceIndex != before->device.index;
            });
            if (outside != before->excludedRoutes.end()) {
                path->outputInterface = outside->interfaceIndex;
                path->gateway = outside->gateway;
            }
        }
        if (path->outputInterface == device.index) {
            return fail(kTunnelSettingsRouteFailed,
                        "The route to " + destination.text() + " cannot be kept outside the tunnel: it leads into " + device.name,
                        EHOSTUNREACH);
        }
        const NetlinkRoute route{destination, path->outputInterface, path->gateway};
        if (auto error = record(route)) {
            std::vector<std::string> ignored;
            remove(&*netlink, added, ignored);
            if (!sameDevice) (void)netlink->setLink(device.index, std::nullopt, false);
            return error;
        }
        const int error = netlink->addRoute(route);
        if (error != 0) {
            forget(route);
            saveLeftovers();
        }
        if (error == EEXIST) continue;  // the system routes it itself, and keeps doing so
        if (error != 0) return fail(kTunnelSettingsRouteFailed, "The route " + routeText(route) + " could not be added", error);
        added.excludedRoutes.push_back(route);
        next.excludedRoutes.push_back(route);
    }

    // Families the tunnel does not carry and must not leak.
    for (const IpPrefix& destination : plan->blockedRoutes) {
        NetlinkRoute route{destination, 0, std::nullopt, true};
        if (before != nullptr && contains(before->blockedRoutes, route)) {
            next.blockedRoutes.push_back(route);
            continue;
        }
        if (auto error = record(route)) {
            std::vector<std::string> ignored;
            remove(&*netlink, added, ignored);
            if (!sameDevice) (void)netlink->setLink(device.index, std::nullopt, false);
            return error;
        }
        // Our tunnel's route there before (a family it carried): replaced
        // in one step, so the family never leaks in between.
        const bool replaces = before != nullptr && std::any_of(before->tunnelRoutes.begin(), before->tunnelRoutes.end(),
                                                               [&](const NetlinkRoute& r) { return r.destination == destination; });
        const int error = replaces ? netlink->replaceRoute(route) : netlink->addRoute(route);
        if (error != 0) {
            forget(route);
            saveLeftovers();
        }
        if (error == EEXIST) {
            // Someone else's: fine when it blocks as well, and not ours to remove.
            auto path = netlink->lookupRoute(destination);
            if (!path && (path.error() == ENETUNREACH || path.error() == EHOSTUNREACH)) continue;
            if (path && path->type == RTN_UNREACHABLE) continue;
            return fail(kTunnelSettingsRouteFailed, "The blocking route " + destination.text() + " conflicts with a route of the system",
                        EEXIST);
        }
        if (error != 0) return fail(kTunnelSettingsRouteFailed, "The blocking route " + destination.text() + " could not be added", error);
        added.blockedRoutes.push_back(route);
        next.blockedRoutes.push_back(route);
    }

    for (const IpPrefix& destination : plan->tunnelRoutes) {
        const NetlinkRoute route{destination, device.index, std::nullopt};
        if (sameDevice && contains(before->tunnelRoutes, route)) {
            next.tunnelRoutes.push_back(route);
            continue;
        }
        // Our route to the same place on an earlier device moves over in
        // one step: there is no moment without it.
        const auto sameDestination = [&](const NetlinkRoute& r) { return r.destination == destination; };
        const bool moves = before != nullptr &&
                           (std::any_of(before->tunnelRoutes.begin(), before->tunnelRoutes.end(), sameDestination) ||
                            std::any_of(before->blockedRoutes.begin(), before->blockedRoutes.end(), sameDestination));
        const int error = moves ? netlink->replaceRoute(route) : netlink->addRoute(route);
        if (error == EEXIST) {
            // The prefix route of the device's own address is the kernel's
            // and goes with it; any other route there would win over ours.
            auto path = netlink->lookupRoute(destination);
            if (path && path->outputInterface == device.index) continue;
            return fail(kTunnelSettingsRouteFailed,
                        "The route " + destination.text() + " on " + device.name + " conflicts with a route of the system", EEXIST);
        }
        if (error != 0) {
            return fail(kTunnelSettingsRouteFailed, "The route " + destination.text() + " on " + device.name + " could not be added", error);
        }
        added.tunnelRoutes.push_back(route);
        next.tunnelRoutes.push_back(route);
    }

    if (plan->dns) {
        std::optional<PlatformError> error;
        if (resolved_.available()) {
            next.dns = DnsKind::resolved;
            error = resolved_.apply(device.index, *plan->dns);
            if (error) (void)resolved_.revert(device.index);
        } else {
            next.dns = DnsKind::resolvConf;
            // Recorded before the first change, so that a crash cannot lose it.
            if (!resolvConf_.active()) {
                auto where = resolvConf_.target(device.name);
                if (!where) {
                    error = where.error();
                } else {
                    if (where->resolvconfInterface) {
                        leftovers_.resolvconfInterface = where->resolvconfInterface;
                    } else {
                        leftovers_.resolverFile = where->file;
                    }
                    error = state_.save(leftovers_);
                }
            }
            if (!error) error = resolvConf_.write(*plan->dns, device.name);
            if (error && !resolvConf_.active()) {
                leftovers_.resolvconfInterface.reset();
                leftovers_.resolverFile.reset();
                saveLeftovers();
            }
        }
        if (error) {
            std::vector<std::string> ignored;
            remove(&*netlink, added, ignored);
            if (!sameDevice) (void)netlink->setLink(device.index, std::nullopt, false);
            return error;
        }
    }

    // What only the earlier request had goes now that the new one stands.
    if (before != nullptr) {
        Applied stale{before->device, {}, {}, {}, {}, DnsKind::none};
        for (const IpPrefix& a : before->addresses) {
            if (!sameDevice || !contains(next.addresses, a)) stale.addresses.push_back(a);
        }
        // A route the other kind took over in place is gone already; a
        // removal by destination alone could hit its successor.
        const auto replaced = [](const std::vector<NetlinkRoute>& now, const NetlinkRoute& r) {
            return std::any_of(now.begin(), now.end(), [&](const NetlinkRoute& n) { return n.destination == r.destination; });
        };
        for (const NetlinkRoute& r : before->tunnelRoutes) {
            if (!contains(next.tunnelRoutes, r) && !replaced(next.blockedRoutes, r)) stale.tunnelRoutes.push_back(r);
        }
        for (const NetlinkRoute& r : before->excludedRoutes) {
            if (!contains(next.excludedRoutes, r)) stale.excludedRoutes.push_back(r);
        }
        for (const NetlinkRoute& r : before->blockedRoutes) {
            if (contains(next.blockedRoutes, r)) continue;
            if (replaced(next.tunnelRoutes, r)) {
                forget(r);
                saveLeftovers();
                continue;
            }
            stale.blockedRoutes.push_back(r);
        }
        // Leftovers do not make the new settings any less in force.
        std::vector<std::string> ignored;
        remove(&*netlink, stale, ignored);
        // An earlier device that is still there goes down again.
        if (!sameDevice && before->device.index != device.index && deviceStillThere(before->device)) {
            (void)netlink->setLink(before->device.index, std::nullopt, false);
        }
        const bool dnsReplaced = next.dns == before->dns && (next.dns != DnsKind::resolved || sameDevice);
        if (before->dns != DnsKind::none && !dnsReplaced) (void)removeDns(before->dns, before->device);
    }
    applied_ = std::move(next);
    return std::nullopt;
}

void TunnelSettingsApplier::remove(RouteNetlinkSocket* netlink, const Applied& what, std::vector<std::string>& failures) {
    if (netlink == nullptr) return;
    for (auto r = what.tunnelRoutes.rbegin(); r != what.tunnelRoutes.rend(); ++r) {
        if (const int error = netlink->deleteRoute(*r); error != 0 && !alreadyGone(error)) {
            failures.push_back("route " + routeText(*r) + ": " + std::strerror(error));
        }
    }
    for (auto a = what.addresses.rbegin(); a != what.addresses.rend(); ++a) {
        if (const int error = netlink->deleteAddress(what.device.index, *a); error != 0 && !alreadyGone(error)) {
            failures.push_back("address " + a->text() + ": " + std::strerror(error));
        }
    }
    // Recorded routes leave the record once they are gone.
    bool changed = false;
    auto removeRecorded = [&](const std::vector<NetlinkRoute>& routes) {
        for (auto r = routes.rbegin(); r != routes.rend(); ++r) {
            if (const int error = netlink->deleteRoute(*r); error != 0 && !alreadyGone(error)) {
                failures.push_back("route " + routeText(*r) + ": " + std::strerror(error));
                continue;
            }
            forget(*r);
            changed = true;
        }
    };
    removeRecorded(what.blockedRoutes);
    removeRecorded(what.excludedRoutes);
    if (changed) saveLeftovers();
}

std::optional<PlatformError> TunnelSettingsApplier::removeDns(DnsKind kind, const TunnelDevice& device) {
    switch (kind) {
        case DnsKind::none:
            return std::nullopt;
        case DnsKind::resolved: {
            auto error = resolved_.revert(device.index);
            // resolved forgets a link's settings when the link goes.
            if (error && !deviceStillThere(device)) return std::nullopt;
            return error;
        }
        case DnsKind::resolvConf: {
            auto error = resolvConf_.restore();
            if (!error) {
                leftovers_.resolverFile.reset();
                leftovers_.resolvconfInterface.reset();
                saveLeftovers();
            }
            return error;
        }
    }
    return std::nullopt;
}

std::optional<PlatformError> TunnelSettingsApplier::tearDownLocked() {
    if (!applied_) {
        // Nothing of ours is up; a resolver file left by a crash still
        // gets its original back.
        return resolvConf_.restore();
    }
    const Applied applied = std::move(*applied_);
    applied_.reset();
    std::vector<std::string> failures;
    if (auto error = removeDns(applied.dns, applied.device)) failures.push_back(error->description);
    if (applied.dns != DnsKind::resolvConf) {
        if (auto error = resolvConf_.restore()) failures.push_back(error->description);  // a crashed run's file
    }
    auto netlink = RouteNetlinkSocket::open();
    if (!netlink) {
        failures.push_back("routes and addresses: " + netlink.error().description);
    } else {
        remove(&*netlink, applied, failures);
        // Down again, as it was made (unless it is gone or another
        // device has its number now).
        if (deviceStillThere(applied.device)) {
            if (const int error = netlink->setLink(applied.device.index, std::nullopt, false); error != 0 && !alreadyGone(error)) {
                failures.push_back("device " + applied.device.name + ": " + std::strerror(error));
            }
        }
    }
    if (failures.empty()) return std::nullopt;
    std::string text = "Not everything the tunnel changed could be removed:";
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i == 0 ? " " : "; ") + failures[i];
    return tunnelSettingsError(kTunnelSettingsTeardownIncomplete, text + ".");
}

}  // namespace halvo
