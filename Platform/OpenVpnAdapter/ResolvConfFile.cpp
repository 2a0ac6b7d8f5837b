#include "Platform/OpenVpnAdapter/ResolvConfFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstring>
#include <deque>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/OpenVpnAdapter/DnsTool.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsError.h"

namespace halvo {
namespace {

constexpr std::size_t kMaximumFileSize = 1 << 20;
constexpr int kMaximumLinks = 16;
// Our codes for a path refused while it is resolved.
constexpr int kUnsafePath = EPERM;      // a link or folder others could change
constexpr int kOutsideFolders = EXDEV;  // a link leads outside the allowed folders

PlatformError dnsError(const std::string& what, int code) {
    return tunnelSettingsError(kTunnelSettingsDnsFailed, what + ": " + std::strerror(code) + ".");
}

PlatformError pathError(const std::string& path, int code) {
    if (code == kUnsafePath) {
        return tunnelSettingsError(kTunnelSettingsDnsFailed,
                                   path + " is not used: it leads through a link or folder that another user could change.");
    }
    if (code == kOutsideFolders) {
        return tunnelSettingsError(kTunnelSettingsDnsFailed, path + " is not used: it links to a file outside /run and /etc.");
    }
    return dnsError(path + " cannot be read", code);
}

bool ownedByUs(const struct stat& info) { return info.st_uid == 0 || info.st_uid == ::geteuid(); }

// Nobody but root (or we) can add, remove or rename entries in it.
bool safeFolder(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && ownedByUs(info) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool under(const std::string& path, const std::string& folder) {
    std::string prefix = folder;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (prefix == "/") return true;
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/';
}

// The resolver file, found by walking its path one name at a time from
// the root with descriptors, so that nothing can be swapped between the
// checks and the open.
struct Located {
    UniqueFd folder;
    std::string name;
    std::string path;  // every link resolved
    bool viaLink = false;
};

Result<Located, int> locate(const std::string& path, const std::vector<std::string>& linkTargetFolders) {
    if (path.empty() || path.front() != '/') return failure(EINVAL);
    std::vector<UniqueFd> folders;
    std::vector<std::string> names;
    auto openRoot = [&]() -> bool {
        folders.clear();
        names.clear();
        UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root) return false;
        folders.push_back(std::move(root));
        return true;
    };
    if (!openRoot()) return failure(errno);
    std::deque<std::string> left = components(path);
    if (left.empty()) return failure(EISDIR);
    bool viaLink = false;
    bool allSafe = safeFolder(folders.back().get());
    int links = 0;
    Located out;
    while (!left.empty()) {
        const std::string name = left.front();
        left.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            if (folders.size() > 1) {
                folders.pop_back();
                names.pop_back();
            }
            continue;
        }
        const bool last = left.empty();
        struct stat info {};
        if (::fstatat(folders.back().get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && last) {
                out.name = name;
                break;
            }
            return failure(errno);
        }
        if (S_ISLNK(info.st_mode)) {
            // Planted or bent by someone else: not followed.
            if (!ownedByUs(info) || !safeFolder(folders.back().get())) return failure(kUnsafePath);
            if (++links > kMaximumLinks) return failure(ELOOP);
            char buffer[4096];
            const ssize_t n = ::readlinkat(folders.back().get(), name.c_str(), buffer, sizeof buffer - 1);
            if (n <= 0) return failure(n == 0 ? EINVAL : errno);
            const std::string target(buffer, static_cast<std::size_t>(n));
            auto more = components(target);
            if (more.empty() && target.front() != '/') return failure(EINVAL);
            left.insert(left.begin(), more.begin(), more.end());
            if (target.front() == '/' && !openRoot()) return failure(errno);
            if (left.empty()) return failure(EISDIR);  // a link to "/"
            viaLink = true;
            continue;
        }
        if (last) {
            if (!S_ISREG(info.st_mode)) return failure(EINVAL);
            out.name = name;
            break;
        }
        if (!S_ISDIR(info.st_mode)) return failure(ENOTDIR);
        UniqueFd next(::openat(folders.back().get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return failure(errno);
        allSafe = allSafe && safeFolder(next.get());
        folders.push_back(std::move(next));
        names.push_back(name);
    }
    out.path.clear();
    for (const std::string& n : names) out.path += "/" + n;
    out.path += "/" + out.name;
    out.viaLink = viaLink;
    if (viaLink) {
        if (!allSafe || !safeFolder(folders.back().get())) return failure(kUnsafePath);
        const bool allowed = std::any_of(linkTargetFolders.begin(), linkTargetFolders.end(),
                                         [&](const std::string& folder) { return under(out.path, folder); });
        if (!allowed) return failure(kOutsideFolders);
    }
    out.folder = std::move(folders.back());
    return out;
}

Result<std::optional<std::string>, int> readFrom(const UniqueFd& fd) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return failure(errno);
    if (!S_ISREG(info.st_mode)) return failure(EINVAL);
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(errno);
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > kMaximumFileSize) return failure(EFBIG);
    }
    return std::optional<std::string>(std::move(bytes));
}

// A file of our own state folder; none when it does not exist. Never
// follows a link and never blocks on something that is not a regular file.
Result<std::optional<std::string>, int> readFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        return failure(errno);
    }
    return readFrom(fd);
}

Result<std::optional<std::string>, int> readLocated(const Located& file) {
    UniqueFd fd(::openat(file.folder.get(), file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        return failure(errno);
    }
    return readFrom(fd);
}

int writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void reach(const ResolvConfFile::FaultPoint& faultPoint, const char* step) {
    if (faultPoint) faultPoint(step);
}

// Per process: two services (one per network namespace, as tests run them)
// may share the folder of a bind-mounted file.
std::string temporaryPrefix(const std::string& name) { return "." + name + ResolvConfFile::kTemporarySuffix + "-"; }
std::string temporaryName(const std::string& name) { return temporaryPrefix(name) + std::to_string(::getpid()); }

// Temporary files of writes killed before their rename, by processes that
// are gone; a running one's is left alone.
void removeUnfinishedReplacements(const Located& file) {
    UniqueFd listing(::openat(file.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) return;
    (void)listing.release();
    const std::string prefix = temporaryPrefix(file.name);
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string pid = name.substr(prefix.size());
        if (pid.size() > 10 || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const long number = std::stol(pid);
        if (number == ::getpid() || number <= 0 || ::kill(static_cast<pid_t>(number), 0) != 0) stale.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : stale) ::unlinkat(file.folder.get(), name.c_str(), 0);
}

// The file is a mount point of its own (`ip netns exec` bind-mounts the
// namespace's file over it): the kernel refuses to rename over it.
bool mountedOver(const Located& file) {
    struct statx info {};
    if (::statx(file.folder.get(), file.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &info) != 0) return false;
    return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

void syncFolder(const Located& file) {
    UniqueFd folder(::openat(file.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) (void)::fsync(folder.get());
}

// Replaces the file's bytes in place (the same inode), creating it when
// missing; 0 or an errno value. A kill between the truncation and the end
// of the write leaves the file empty or holding a head of our own text,
// which recovery recognises.
int writeInPlace(const Located& file, const std::string& bytes, const ResolvConfFile::FaultPoint& faultPoint) {
    UniqueFd fd(::openat(file.folder.get(), file.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
        fd = UniqueFd(::openat(file.folder.get(), file.name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        // Everyone must be able to read the resolver, whatever our umask.
        if (fd && ::fchmod(fd.get(), 0644) != 0) return errno;
    }
    if (!fd) return errno;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    if (::ftruncate(fd.get(), 0) != 0) return errno;
    reach(faultPoint, "truncated");
    if (const int error = writeAll(fd.get(), bytes); error != 0) return error;
    if (::fsync(fd.get()) != 0) return errno;
    reach(faultPoint, "written in place");
    return fd.close();
}

// Where the rename refuses because the path is a mount point of its own
// (`ip netns exec` bind-mounts the namespace's file there), or the folder
// cannot take a new file, the file is rewritten in place.
bool renameRefused(int error) {
    return error == EBUSY || error == EXDEV || error == EROFS || error == EACCES || error == EPERM || error == EINVAL;
}

// Replaces the file as a whole: a complete temporary file beside it, with
// the mode and owner of the file it replaces (0644 root for a new one),
// synced and renamed over it, so a kill at any instant leaves either the
// old or the new bytes. Falls back to writeInPlace() where a rename
// cannot work. 0 or an errno value.
int replaceLocated(const Located& file, const std::string& bytes, const ResolvConfFile::FaultPoint& faultPoint) {
    if (mountedOver(file)) return writeInPlace(file, bytes, faultPoint);
    const std::string temporary = temporaryName(file.name);
    struct stat live {};
    mode_t mode = 0644;
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::fstatat(file.folder.get(), file.name.c_str(), &live, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(live.st_mode)) return EINVAL;
        mode = live.st_mode & 07777;
        uid = live.st_uid;
        gid = live.st_gid;
    } else if (errno != ENOENT) {
        return errno;
    }
    if (::unlinkat(file.folder.get(), temporary.c_str(), 0) != 0 && errno != ENOENT) {
        if (renameRefused(errno)) return writeInPlace(file, bytes, faultPoint);
        return errno;
    }
    UniqueFd fd(::openat(file.folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        if (renameRefused(errno)) return writeInPlace(file, bytes, faultPoint);
        return errno;
    }
    auto discard = [&](int error) {
        fd.reset();
        ::unlinkat(file.folder.get(), temporary.c_str(), 0);
        return error;
    };
    // A file of another owner that we may not give away (no CAP_CHOWN in the
    // service's unit) keeps its owner by being rewritten in place.
    if ((uid != ::geteuid() || gid != ::getegid()) && ::fchown(fd.get(), uid, gid) != 0) {
        (void)discard(errno);
        return writeInPlace(file, bytes, faultPoint);
    }
    if (::fchmod(fd.get(), mode) != 0) return discard(errno);
    if (const int error = writeAll(fd.get(), bytes); error != 0) return discard(error);
    if (::fsync(fd.get()) != 0) return discard(errno);
    if (const int error = fd.close(); error != 0) return discard(error);
    reach(faultPoint, "temporary written");
    if (::renameat(file.folder.get(), temporary.c_str(), file.folder.get(), file.name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(file.folder.get(), temporary.c_str(), 0);
        if (renameRefused(error)) return writeInPlace(file, bytes, faultPoint);
        return error;
    }
    syncFolder(file);
    reach(faultPoint, "replaced");
    return 0;
}

// The state folder: ours alone, made when missing.
int preparePrivateFolder(const std::string& path) {
    if (path.empty()) return EINVAL;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return EPERM;
    if ((info.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return errno;
    return 0;
}

bool carriesMarker(const std::string& bytes) { return bytes.rfind(ResolvConfFile::kMarker, 0) == 0; }

// What a write of ours leaves, also when killed inside an in-place write:
// an empty file, a head of our marker line, or a file that starts with it.
bool leftByUs(const std::string& bytes) {
    return carriesMarker(bytes) || std::string_view(ResolvConfFile::kMarker).starts_with(bytes);
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string ResolvConfFile::contents(const TunnelDnsPlan& dns, const std::string& deviceName) {
    std::string out = std::string(kMarker) + " the previous file returns when the tunnel on " + deviceName + " ends.\n";
    for (const std::string& server : dns.servers) out += "nameserver " + server + "\n";
    if (!dns.searchDomains.empty()) {
        out += "search";
        for (const std::string& domain : dns.searchDomains) out += " " + domain;
        out += "\n";
    }
    return out;
}

bool ResolvConfFile::resolvconfManages(const std::string& resolvedPath, const std::string& bytes) const {
    if (options_.resolvconfProgram.empty() || ::access(options_.resolvconfProgram.c_str(), X_OK) != 0) return false;
    // systemd's resolvconf stands in for resolvectl, which has its own way.
    char real[PATH_MAX];
    if (::realpath(options_.resolvconfProgram.c_str(), real) != nullptr) {
        const std::string name = std::string(real).substr(std::string(real).rfind('/') + 1);
        if (name == "resolvectl" || name == "systemctl") return false;
    }
    if (under(resolvedPath, "/run/resolvconf")) return true;
    // Debian's resolvconf and openresolv both head their file so.
    return lowered(bytes.substr(0, 1024)).find("generated by resolvconf") != std::string::npos;
}

Result<ResolvConfFile::Target> ResolvConfFile::target(const std::string& deviceName) const {
    if (resolvconfInterface_ || written_) {
        return Target{resolvconfInterface_, resolvconfInterface_ ? std::string() : writtenPath_};
    }
    auto file = locate(options_.path, options_.linkTargetFolders);
    if (!file) return failure(pathError(options_.path, file.error()));
    auto live = readLocated(*file);
    if (!live) return failure(dnsError(file->path + " cannot be read", live.error()));
    Target out;
    out.file = file->path;
    if (resolvconfManages(file->path, live->value_or(std::string()))) out.resolvconfInterface = deviceName + kResolvconfSuffix;
    return out;
}

std::optional<PlatformError> ResolvConfFile::runResolvconf(const std::vector<std::string>& arguments,
                                                           const std::string& input) const {
    return runDnsTool(options_.resolvconfProgram, arguments, input, options_.timeout, "resolvconf " + arguments.front());
}

std::optional<PlatformError> ResolvConfFile::removeResolvconfRecord(const std::string& interface) const {
    // -f: a record that is gone already is no failure.
    return runResolvconf({"-d", interface, "-f"}, std::string());
}

std::optional<PlatformError> ResolvConfFile::saveOriginal() {
    if (const int error = preparePrivateFolder(options_.stateDirectory); error != 0) {
        return dnsError("The folder " + options_.stateDirectory + " for the resolver file's copy cannot be used", error);
    }
    // Complete or absent: written aside, then renamed inside our own folder.
    const std::string temporary = savedCopyPath() + ".new";
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    int error = fd ? 0 : errno;
    if (error == 0 && ::fchmod(fd.get(), 0600) != 0) error = errno;
    if (error == 0) error = writeAll(fd.get(), *original_);
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    if (error == 0) error = fd.close();
    if (error == 0 && ::rename(temporary.c_str(), savedCopyPath().c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return dnsError("A copy of " + options_.path + " could not be kept in " + options_.stateDirectory, error);
    }
    // The copy must be on disk before the live file changes.
    if (UniqueFd folder(::open(options_.stateDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); folder)
        (void)::fsync(folder.get());
    reach(options_.faultPoint, "original saved");
    return std::nullopt;
}

std::optional<PlatformError> ResolvConfFile::recover() {
    auto saved = readFile(savedCopyPath());
    if (!saved) return dnsError("The kept copy of " + options_.path + " cannot be read", saved.error());
    if (!*saved) return std::nullopt;
    auto file = locate(options_.path, options_.linkTargetFolders);
    if (!file) return pathError(options_.path, file.error());
    removeUnfinishedReplacements(*file);
    auto live = readLocated(*file);
    if (!live) return dnsError(file->path + " cannot be read", live.error());
    const std::string current = live->value_or(std::string());
    if (current == **saved) {
        ::unlink(savedCopyPath().c_str());
        return std::nullopt;
    }
    // Ours from an earlier run (also one cut short): give the original
    // back, and drop the copy only once it is back.
    if (leftByUs(current)) {
        if (const int error = replaceLocated(*file, **saved, options_.faultPoint); error != 0) {
            return dnsError("The original " + file->path + " could not be put back", error);
        }
        ::unlink(savedCopyPath().c_str());
        return std::nullopt;
    }
    // Someone has written theirs since: theirs stays, and the copy is kept
    // aside rather than lost.
    if (::rename(savedCopyPath().c_str(), (savedCopyPath() + ".superseded").c_str()) != 0) {
        return dnsError("The kept copy of " + options_.path + " could not be set aside", errno);
    }
    return std::nullopt;
}

std::optional<PlatformError> ResolvConfFile::write(const TunnelDnsPlan& dns, const std::string& deviceName) {
    if (!active()) {
        if (auto error = recover()) return error;
        auto where = target(deviceName);
        if (!where) return where.error();
        if (where->resolvconfInterface) {
            if (auto error = runResolvconf({"-a", *where->resolvconfInterface}, contents(dns, deviceName))) {
                (void)removeResolvconfRecord(*where->resolvconfInterface);
                return error;
            }
            resolvconfInterface_ = where->resolvconfInterface;
            return std::nullopt;
        }
        writtenPath_ = where->file;
    } else if (resolvconfInterface_) {
        return runResolvconf({"-a", *resolvconfInterface_}, contents(dns, deviceName));
    }
    // The path found at the first write, resolved again: a link bent since
    // is refused like any other.
    auto file = locate(writtenPath_, options_.linkTargetFolders);
    if (!file) return pathError(writtenPath_, file.error());
    auto live = readLocated(*file);
    if (!live) return dnsError(file->path + " cannot be read", live.error());
    const std::string current = live->value_or(std::string());
    // First write, or someone replaced ours since: what is there now is
    // what to give back.
    const bool first = !written_;
    if (first || current != *written_) {
        original_ = current;
        if (auto error = saveOriginal()) return error;
    }
    const std::string ours = contents(dns, deviceName);
    if (const int error = replaceLocated(*file, ours, options_.faultPoint); error != 0) {
        // It may be cut short: put the original back at once.
        (void)replaceLocated(*file, *original_, options_.faultPoint);
        if (first) {
            ::unlink(savedCopyPath().c_str());
            original_.reset();
        }
        return dnsError(file->path + " could not be written", error);
    }
    written_ = ours;
    return std::nullopt;
}

std::optional<PlatformError> ResolvConfFile::restore() {
    if (resolvconfInterface_) {
        auto error = runResolvconf({"-d", *resolvconfInterface_, "-f"}, std::string());
        if (!error) resolvconfInterface_.reset();
        return error;
    }
    if (!written_) return recover();
    std::optional<PlatformError> result;
    auto file = locate(writtenPath_, options_.linkTargetFolders);
    if (!file) {
        result = pathError(writtenPath_, file.error());
    } else if (auto live = readLocated(*file); !live) {
        result = dnsError(file->path + " cannot be read", live.error());
    } else if (*live && **live == *written_) {
        if (const int error = replaceLocated(*file, *original_, options_.faultPoint); error != 0) {
            result = dnsError("The original " + file->path + " could not be put back", error);
        }
    }
    // On failure the kept copy stays for the next attempt (recover()).
    if (!result) ::unlink(savedCopyPath().c_str());
    written_.reset();
    original_.reset();
    writtenPath_.clear();
    return result;
}

}  // namespace halvo
