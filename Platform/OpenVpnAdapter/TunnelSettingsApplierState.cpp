/*
 * Writes and reads the applier's record of leftovers as one small JSON document in a private
 * folder. encode turns the record into version-1 JSON, and decode accepts only that shape within
 * fixed bounds, rejecting the whole record on any bad field. save writes the record atomically
 * with mode 0600, or removes the file when the record is empty. load opens the folder without
 * creating it, clears unfinished temporary saves, then reads and decodes the file, moving an
 * unusable one aside before failing. Every path first goes through openStateFolder, which requires
 * the folder to belong to the effective user and to have mode 0700.
 */
#include "Platform/OpenVpnAdapter/TunnelSettingsApplierState.h"

#include <dirent.h>
#include <net/if.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/OutsideJson.h"
#include "Platform/OpenVpnAdapter/ResolvConfFile.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsError.h"

namespace halvo {
namespace {

using json = nlohmann::json;

// Bounds for reading a record back: bytes read from the file, route entries accepted, and the JSON
// nesting depth handed to the bounded parser.
constexpr std::size_t kMaximumFileSize = 256 * 1024;
constexpr std::size_t kMaximumRoutes = 1024;
constexpr int kMaximumDepth = 4;

// Every state-file failure reaches the provider as kTunnelSettingsTeardownIncomplete, with the
// errno text appended; ENOENT, for example, adds ": No such file or directory.".
PlatformError stateError(const std::string& what, int code) {
    return tunnelSettingsError(kTunnelSettingsTeardownIncomplete, what + ": " + std::strerror(code) + ".");
}

// The folder, made 0700 when missing; it must be a folder of ours.
Result<UniqueFd, int> openStateFolder(const std::string& path, bool create) {
    // An empty folder name fails with EINVAL before any system call is made.
    if (path.empty()) return failure(EINVAL);
    auto folder = openOwnFolder(path, create, 0700);
    if (!folder) return failure(folder.error().value());
    struct stat info {};
    if (::fstat(folder.value().get(), &info) != 0) return failure(errno);
    // A folder owned by another user fails with EPERM instead of being used.
    if (info.st_uid != ::geteuid()) return failure(EPERM);
    // Only the permission bits are compared. A folder at 0755 is tightened to 0700, and a failing
    // fchmod fails the open.
    if ((info.st_mode & 0777) != 0700 && ::fchmod(folder.value().get(), 0700) != 0) return failure(errno);
    return std::move(folder.value());
}

json prefixJson(const IpPrefix& prefix) { return prefix.text(); }

std::optional<IpPrefix> prefixFrom(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string text = value.get<std::string>();
    const auto slash = text.find('/');
    if (slash == std::string::npos || slash + 1 >= text.size() || text.size() - slash > 4) return std::nullopt;
    int length = 0;
    for (std::size_t i = slash + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        length = length * 10 + (text[i] - '0');
    }
    return IpPrefix::parse(text.substr(0, slash), length);
}

// A missing key, a non-string value, an empty text and one longer than `maximum` all give none
// alike.
std::optional<std::string> textFrom(const json& object, const char* key, std::size_t maximum) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    std::string text = it->get<std::string>();
    if (text.empty() || text.size() > maximum) return std::nullopt;
    return text;
}

// The temporary files of saves that a kill cut short before their rename
// (".tunnel-state.json.<random>"): never a record, so they go.
void removeUnfinishedSaves(int folder) {
    // The descriptor is duplicated because closedir closes the one fdopendir takes, and `folder`
    // must stay open for the unlinkat calls.
    const int listing = ::dup(folder);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return;
    }
    // The names are collected first and unlinked only after the listing is closed. A name must be
    // longer than the prefix, so ".tunnel-state.json." itself is left alone. Failed unlinks are
    // ignored.
    const std::string prefix = std::string(".") + TunnelStateFile::kFileName + ".";
    std::vector<std::string> unfinished;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) unfinished.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : unfinished) ::unlinkat(folder, name.c_str(), 0);
}

}  // namespace

// IFNAMSIZ is 16 on Linux, so 1 to 15 bytes. For example, "tun0" passes, while "eth 0", "a/b" and
// "a:1" fail.
bool validInterfaceName(std::string_view name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == ':' || c == '\0' || std::isspace(static_cast<unsigned char>(c));
    });
}

// An unreachable route carries only its destination and the flag. Any other route also carries the
// device index, the device name and the optional gateway address. The replace handler turns
// invalid UTF-8 in a name into U+FFFD instead of throwing.
std::string TunnelStateFile::encode(const TunnelLeftovers& leftovers) {
    json routes = json::array();
    for (const auto& entry : leftovers.routes) {
        json r = {{"destination", prefixJson(entry.route.destination)}};
        if (entry.route.unreachable) {
            r["unreachable"] = true;
        } else {
            r["interface"] = entry.route.interfaceIndex;
            r["interfaceName"] = entry.interfaceName;
            if (entry.route.gateway) r["gateway"] = entry.route.gateway->addressText();
        }
        routes.push_back(std::move(r));
    }
    json out = {{"version", 1}, {"routes", std::move(routes)}};
    if (leftovers.resolverFile) out["resolverFile"] = *leftovers.resolverFile;
    if (leftovers.resolvconfInterface) out["resolvconfInterface"] = *leftovers.resolvconfInterface;
    return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// A single bad entry rejects the whole record rather than being skipped, so load treats the file
// as damaged.
std::optional<TunnelLeftovers> TunnelStateFile::decode(std::string_view text) {
    auto parsed = parseOutsideJson(text, kMaximumDepth);
    if (!parsed) return std::nullopt;
    const json& value = parsed.value();
    // A missing version reads as null and fails the check against 1.
    if (!value.is_object() || value.value("version", json()) != json(1)) return std::nullopt;
    TunnelLeftovers out;
    auto routes = value.find("routes");
    // "routes" is required even when there are none, and more than kMaximumRoutes entries reject
    // the record.
    if (routes == value.end() || !routes->is_array() || routes->size() > kMaximumRoutes) return std::nullopt;
    for (const json& r : *routes) {
        if (!r.is_object()) return std::nullopt;
        TunnelLeftovers::Route entry;
        auto destination = prefixFrom(r.value("destination", json()));
        if (!destination) return std::nullopt;
        entry.route.destination = *destination;
        // Only a literal true marks a route as unreachable. Anything else is read as a device
        // route and must carry an index and a name.
        if (r.value("unreachable", json(false)) == json(true)) {
            entry.route.unreachable = true;
        } else {
            auto index = r.find("interface");
            // The index must be an integer from 1 to 2^31-1, so the get<int>() below cannot
            // overflow.
            if (index == r.end() || !index->is_number_integer() || index->get<std::int64_t>() <= 0 ||
                index->get<std::int64_t>() > 0x7fffffff) {
                return std::nullopt;
            }
            entry.route.interfaceIndex = index->get<int>();
            auto name = textFrom(r, "interfaceName", IFNAMSIZ - 1);
            if (!name || !validInterfaceName(*name)) return std::nullopt;
            entry.interfaceName = *name;
            if (r.contains("gateway")) {
                const json& gatewayText = r["gateway"];
                if (!gatewayText.is_string()) return std::nullopt;
                auto gateway = IpPrefix::parse(gatewayText.get<std::string>(), destination->maximumLength());
                if (!gateway || gateway->ipv6 != destination->ipv6) return std::nullopt;
                entry.route.gateway = *gateway;
            }
        }
        out.routes.push_back(std::move(entry));
    }
    if (value.contains("resolverFile")) {
        // The path is at most 4096 bytes and must be absolute.
        auto path = textFrom(value, "resolverFile", 4096);
        if (!path || path->front() != '/') return std::nullopt;
        out.resolverFile = *path;
    }
    if (value.contains("resolvconfInterface")) {
        // Only a record of ours: "<device>.halvovpn", a device name the
        // kernel would take.
        auto name = textFrom(value, "resolvconfInterface", 64);
        // The text must be a valid device name followed by the suffix, so "tun0.halvovpn" passes
        // while ".halvovpn" alone or "a/b.halvovpn" fails.
        const std::string_view suffix = ResolvConfFile::kResolvconfSuffix;
        if (!name || name->size() <= suffix.size() || !name->ends_with(suffix) ||
            !validInterfaceName(std::string_view(*name).substr(0, name->size() - suffix.size()))) {
            return std::nullopt;
        }
        out.resolvconfInterface = *name;
    }
    return out;
}

std::optional<PlatformError> TunnelStateFile::save(const TunnelLeftovers& leftovers) const {
    // An empty record removes the file rather than writing it, so "no file" always means nothing
    // to undo. The folder is created only when there is something to write.
    if (leftovers.empty()) return remove();
    auto folder = openStateFolder(folder_, /*create=*/true);
    if (!folder) return stateError("The folder " + folder_ + " for the tunnel's state cannot be used", folder.error());
    if (auto error = writeFileAtomicallyAt(folder->get(), kFileName, encode(leftovers), 0600)) {
        return stateError("The tunnel's state could not be written to " + folder_, error.value());
    }
    return std::nullopt;
}

Result<std::optional<TunnelLeftovers>> TunnelStateFile::load() const {
    auto folder = openStateFolder(folder_, /*create=*/false);
    if (!folder) {
        // A missing folder, like a missing file below, means no record. The folder is not created
        // on load.
        if (folder.error() == ENOENT) return std::optional<TunnelLeftovers>();
        return failure(stateError("The folder " + folder_ + " of the tunnel's state cannot be used", folder.error()));
    }
    removeUnfinishedSaves(folder->get());
    auto read = readSmallFileAt(folder->get(), kFileName, kMaximumFileSize);
    if (read.error == std::errc::no_such_file_or_directory) return std::optional<TunnelLeftovers>();
    std::optional<TunnelLeftovers> leftovers;
    // A failed read, missing bytes and bytes that do not decode all fall through to the move aside
    // below.
    if (!read.error && read.bytes) leftovers = decode(*read.bytes);
    if (leftovers) return leftovers;
    // Not a record we can act on: its bytes are kept for a person to see.
    auto kept = moveDamagedFileAside(folder->get(), kFileName);
    const std::string where = kept ? " (kept as " + folder_ + "/" + kept.value() + ")" : std::string();
    // The read's own error is reported when there is one; a file that was read but did not decode
    // reports EBADMSG.
    const int code = read.error ? read.error.value() : EBADMSG;
    return failure(stateError("The tunnel's state in " + folder_ + "/" + kFileName + " cannot be used" + where, code));
}

std::optional<PlatformError> TunnelStateFile::remove() const {
    auto folder = openStateFolder(folder_, /*create=*/false);
    if (!folder) {
        // A missing folder or file counts as success, so removing twice does no harm.
        if (folder.error() == ENOENT) return std::nullopt;
        return stateError("The folder " + folder_ + " of the tunnel's state cannot be used", folder.error());
    }
    if (::unlinkat(folder->get(), kFileName, 0) != 0 && errno != ENOENT) {
        return stateError("The tunnel's state in " + folder_ + " could not be removed", errno);
    }
    return std::nullopt;
}

}  // namespace halvo
