/*
 * Serves the bundle folder's files to the page. read splits the request path into components and
 * refuses empty or dot-led ones, then opens each directory below the previous one and finally the
 * file, never following a link. It checks that the result is a regular file within
 * kMaxScriptBundleFileBytes and reads it whole; mimeTypeFor picks the type from the last
 * component's suffix.
 */
#include "Platform/ScriptHost/ScriptBundleFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Platform/Foundation/UniqueFd.h"

namespace halvo {

namespace {

constexpr std::size_t kMaxComponents = 16;

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Matching is case-sensitive and by suffix alone, so "A.PNG" or an unknown suffix gets
// application/octet-stream.
std::string ScriptBundleFiles::mimeTypeFor(std::string_view name) {
    if (endsWith(name, ".html")) return "text/html";
    if (endsWith(name, ".js") || endsWith(name, ".jsbundle") || endsWith(name, ".mjs")) return "text/javascript";
    if (endsWith(name, ".css")) return "text/css";
    if (endsWith(name, ".json") || endsWith(name, ".map")) return "application/json";
    if (endsWith(name, ".png")) return "image/png";
    if (endsWith(name, ".jpg") || endsWith(name, ".jpeg")) return "image/jpeg";
    if (endsWith(name, ".svg")) return "image/svg+xml";
    if (endsWith(name, ".woff2")) return "font/woff2";
    if (endsWith(name, ".ttf")) return "font/ttf";
    return "application/octet-stream";
}

Expected<ScriptBundleFile, std::string> ScriptBundleFiles::read(std::string_view requestPath) const {
    std::string_view rest = requestPath;
    // Only one leading slash is dropped; "//a" then has an empty first component and is refused.
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::vector<std::string> components;
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        // Hidden names, "." and ".." never name a file the page may have.
        if (part.empty() || part.front() == '.' || part.find('\0') != std::string_view::npos)
            return Unexpected(std::string("the path ") + std::string(requestPath) + " is not a file of the bundle");
        components.emplace_back(part);
        // Checked after adding, so 16 components pass and a 17th is refused before anything is
        // opened.
        if (components.size() > kMaxComponents) return Unexpected(std::string("the path ") + std::string(requestPath) + " is too deep");
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }

    UniqueFd directory(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return Unexpected(folder_.string() + " cannot be opened: " + std::strerror(errno));
    // Every component but the last must be a directory; with O_NOFOLLOW, a link in its place fails
    // to open.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        UniqueFd next(::openat(directory.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return Unexpected(std::string(requestPath) + " is not in the bundle's folder");
        directory = std::move(next);
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO in the folder; fstat below then refuses it
    // as not regular.
    UniqueFd file(::openat(directory.get(), components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        const int error = errno;
        return Unexpected((folder_ / std::string(requestPath.substr(1))).string() +
                          (error == ENOENT ? " does not exist" : std::string(" cannot be read: ") + std::strerror(error)));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return Unexpected(std::string(requestPath) + " is not a regular file");
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxScriptBundleFileBytes)
        return Unexpected(std::string(requestPath) + " is larger than " + std::to_string(kMaxScriptBundleFileBytes >> 20) +
                          " MiB");
    ScriptBundleFile out;
    out.mimeType = mimeTypeFor(components.back());
    out.bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    // Reads up to the size fstat reported, retrying on EINTR; if the file shrank, an early end
    // keeps what was read, and bytes added after fstat are not read.
    while (done < out.bytes.size()) {
        const ssize_t n = ::read(file.get(), out.bytes.data() + done, out.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Unexpected(std::string(requestPath) + " cannot be read: " + std::strerror(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.bytes.resize(done);
    return out;
}

}  // namespace halvo
