#pragma once

// What the settings applier has changed on the machine that would outlive
// its process (a crash, a SIGKILL): routes that are not on the tunnel's
// own device, and DNS changes outside systemd-resolved's per-link
// settings (which go with the device). The applier writes the record
// before each such change and drops it when the change is undone, so a
// later process can undo what an earlier one left (recoverLeftovers()).
//
// The record is one JSON file, "tunnel-state.json", in the applier's
// private state folder (0700, the file 0600, replaced atomically). It is
// read back through the bounded parse for outside text; a file that
// cannot be read as a record is kept aside, never deleted or overwritten.
//
// Not thread-safe: the applier calls it under its own lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/PlatformError.h"
#include "Platform/OpenVpnAdapter/RouteNetlink.h"
#include "Platform/Runtime/Result.h"

namespace halvo {

struct TunnelLeftovers {
    struct Route {
        NetlinkRoute route;
        // The device's name when the route was made: an index that names
        // another device by then is not ours any more.
        std::string interfaceName;
        friend bool operator==(const Route&, const Route&) = default;
    };
    std::vector<Route> routes;
    // A resolver file written in place (ResolvConfFile keeps the original
    // beside this record), by the path the write went to.
    std::optional<std::string> resolverFile;
    // An interface record given to resolvconf(8) ("tun0.halvovpn").
    std::optional<std::string> resolvconfInterface;

    [[nodiscard]] bool empty() const { return routes.empty() && !resolverFile && !resolvconfInterface; }
    friend bool operator==(const TunnelLeftovers&, const TunnelLeftovers&) = default;
};

// A name the kernel would give a network device: 1 to IFNAMSIZ-1 bytes,
// no '/', ':' or white space, not "." or "..".
[[nodiscard]] bool validInterfaceName(std::string_view name);

class TunnelStateFile {
public:
    static constexpr const char* kFileName = "tunnel-state.json";

    explicit TunnelStateFile(std::string folder) : folder_(std::move(folder)) {}

    // Writes the record, or removes the file when it is empty.
    [[nodiscard]] std::optional<PlatformError> save(const TunnelLeftovers& leftovers) const;
    // The record; none when there is no file. A damaged file is moved
    // aside ("tunnel-state.json.damaged-<time>") and reported.
    [[nodiscard]] Result<std::optional<TunnelLeftovers>> load() const;
    [[nodiscard]] std::optional<PlatformError> remove() const;

    [[nodiscard]] static std::string encode(const TunnelLeftovers& leftovers);
    [[nodiscard]] static std::optional<TunnelLeftovers> decode(std::string_view text);

    [[nodiscard]] const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

}  // namespace halvo
