#include "Platform/OpenVpnAdapter/ResolvConfFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsError.h"

namespace halvo {
namespace {

constexpr std::size_t kMaximumFileSize = 1 << 20;

PlatformError dnsError(const std::string& what, int code) {
    return tunnelSettingsError(kTunnelSettingsDnsFailed, what + ": " + std::strerror(code) + ".");
}

// The file's bytes; none when it does not exist. Never follows a link and
// never blocks on something that is not a regular file.
Result<std::optional<std::string>, int> readFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        return failure(errno);
    }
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

// Replaces the file's bytes in place (the same inode), creating it when
// missing; 0 or an errno value.
int writeInPlace(const std::string& path, const std::string& bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd) return errno;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    if (::ftruncate(fd.get(), 0) != 0) return errno;
    if (const int error = writeAll(fd.get(), bytes); error != 0) return error;
    if (::fsync(fd.get()) != 0) return errno;
    return fd.close();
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
    return std::nullopt;
}

std::optional<PlatformError> ResolvConfFile::recover() {
    auto saved = readFile(savedCopyPath());
    if (!saved) return dnsError("The kept copy of " + options_.path + " cannot be read", saved.error());
    if (!*saved) return std::nullopt;
    auto live = readFile(options_.path);
    if (!live) return dnsError(options_.path + " cannot be read", live.error());
    // Ours from an earlier run: give the original back. Otherwise someone
    // has written theirs since, and the copy is stale.
    if (*live && carriesMarker(**live)) {
        if (const int error = writeInPlace(options_.path, **saved); error != 0) {
            return dnsError("The original " + options_.path + " could not be put back", error);
        }
    }
    ::unlink(savedCopyPath().c_str());
    return std::nullopt;
}

std::optional<PlatformError> ResolvConfFile::write(const TunnelDnsPlan& dns, const std::string& deviceName) {
    if (!written_) {
        if (auto error = recover()) return error;
    }
    auto live = readFile(options_.path);
    if (!live) return dnsError(options_.path + " cannot be read", live.error());
    const std::string current = live->value_or(std::string());
    // First write, or someone replaced ours since: what is there now is
    // what to give back.
    if (!written_ || current != *written_) {
        original_ = current;
        if (auto error = saveOriginal()) return error;
    }
    const std::string ours = contents(dns, deviceName);
    if (const int error = writeInPlace(options_.path, ours); error != 0) {
        // It may be cut short: put the original back at once.
        (void)writeInPlace(options_.path, *original_);
        if (!written_) {
            ::unlink(savedCopyPath().c_str());
            original_.reset();
        }
        return dnsError(options_.path + " could not be written", error);
    }
    written_ = ours;
    return std::nullopt;
}

std::optional<PlatformError> ResolvConfFile::restore() {
    if (!written_) return recover();
    auto live = readFile(options_.path);
    std::optional<PlatformError> result;
    if (!live) {
        result = dnsError(options_.path + " cannot be read", live.error());
    } else if (*live && **live == *written_) {
        if (const int error = writeInPlace(options_.path, *original_); error != 0) {
            result = dnsError("The original " + options_.path + " could not be put back", error);
        }
    }
    // On failure the kept copy stays for the next attempt (recover()).
    if (!result) ::unlink(savedCopyPath().c_str());
    written_.reset();
    original_.reset();
    return result;
}

}  // namespace halvo
