/*
 * Holds the entitlements of a piece of code as one JSON object, read from Entitlements.json in the
 * bundle's folder and capped at one mebibyte. A missing file gives an empty object. An unreadable
 * file, a file over the cap, invalid JSON or a value that is not an object gives nullopt.
 * withEntitlements builds one directly, and valueForEntitlement looks up a single key.
 */
#include "Platform/SystemExtensions/SigningTask.h"

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/OutsideJson.h"

namespace halvo {

namespace {
constexpr std::size_t kMaxEntitlementsBytes = 1024 * 1024;
}

std::optional<SigningTask> SigningTask::createFromSelf() { return forBundle(Bundle::main()); }

std::optional<SigningTask> SigningTask::forBundle(const Bundle& bundle) {
    auto read = readSmallFile(bundle.bundlePath() / kEntitlementsFileName, kMaxEntitlementsBytes);
    if (!read.bytes) {
        // Only a file that does not exist means no entitlements; any other read error, such as a
        // folder without permission, leaves nothing to vouch for and gives nullopt.
        if (read.error == std::errc::no_such_file_or_directory) return SigningTask(nlohmann::json::object());
        return std::nullopt;
    }
    auto parsed = parseOutsideJson(*read.bytes);
    // A valid JSON array or string at the top level is rejected like invalid JSON, because
    // entitlements are looked up by key.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return SigningTask(std::move(*parsed));
}

SigningTask SigningTask::withEntitlements(nlohmann::json entitlements) {
    // A value that is not an object, such as an array, becomes an empty object, so later lookups
    // find nothing instead of failing.
    if (!entitlements.is_object()) entitlements = nlohmann::json::object();
    return SigningTask(std::move(entitlements));
}

std::optional<nlohmann::json> SigningTask::valueForEntitlement(std::string_view key) const {
    auto it = entitlements_.find(key);
    if (it == entitlements_.end()) return std::nullopt;
    return *it;
}

}  // namespace halvo
