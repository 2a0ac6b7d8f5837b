/*
 * Implements Bundle: a folder whose Info.json is parsed once at construction into a JSON object,
 * with key lookups on it and resource paths under Resources. The process-wide main bundle is
 * created lazily under a mutex, from HALVO_BUNDLE or the executable's folder, and
 * setMainForTesting swaps it while keeping earlier instances alive so references from main() stay
 * valid.
 */
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/OutsideJson.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace halvo {

namespace {

nlohmann::json readInfo(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing file, unparsable text or a non-object value all give an empty object, so info_ is
    // always an object.
    if (!in) return nlohmann::json::object();
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto info = parseOutsideJson(text);
    if (!info || !info->is_object()) return nlohmann::json::object();
    return std::move(*info);
}

std::filesystem::path defaultMainPath() {
    if (const char* env = std::getenv("HALVO_BUNDLE"); env && *env) return env;
    std::error_code ec;
    // The link names the running executable, whose folder becomes the bundle path.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Falls back to the working directory; if that also fails, ec is set and the path is empty.
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
}

std::mutex mainMutex;
std::unique_ptr<Bundle> mainBundle;  // GUARDED_BY(mainMutex)

}  // namespace

// info_ reads path_, which works because path_ is declared before info_ and so is initialized
// first.
Bundle::Bundle(std::filesystem::path path) : path_(std::move(path)), info_(readInfo(path_ / "Info.json")) {}

const Bundle& Bundle::main() {
    std::lock_guard lock(mainMutex);
    // Only the first call builds the bundle; later calls return the same object.
    if (!mainBundle) mainBundle = std::make_unique<Bundle>(defaultMainPath());
    return *mainBundle;
}

void Bundle::setMainForTesting(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mainMutex);
    // The previous bundle is kept alive: callers may still hold references.
    static std::vector<std::unique_ptr<Bundle>> retired;
    if (mainBundle) retired.push_back(std::move(mainBundle));
    mainBundle = std::make_unique<Bundle>(path ? *path : defaultMainPath());
}

std::optional<std::filesystem::path> Bundle::urlForResource(std::string_view name, std::string_view type) const {
    // Names or types containing "/" are refused, so only direct entries of Resources are looked
    // up.
    if (name.empty() || name.find('/') != std::string_view::npos || type.find('/') != std::string_view::npos)
        return std::nullopt;
    std::string file(name);
    if (!type.empty()) {
        file += '.';
        file += type;
    }
    auto candidate = resourcesPath() / file;
    std::error_code ec;
    // Filesystem errors count as absent; a link to a regular file is accepted.
    if (!std::filesystem::is_regular_file(candidate, ec)) return std::nullopt;
    return candidate;
}

const nlohmann::json* Bundle::objectForInfoKey(std::string_view key) const {
    // info_ is always an object, so find works and a missing key yields nullptr.
    auto it = info_.find(key);
    return it == info_.end() ? nullptr : &*it;
}

std::optional<std::string> Bundle::stringForInfoKey(std::string_view key) const {
    const auto* value = objectForInfoKey(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::string> Bundle::bundleIdentifier() const { return stringForInfoKey("CFBundleIdentifier"); }

}  // namespace halvo
