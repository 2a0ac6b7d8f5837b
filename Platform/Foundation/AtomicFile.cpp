/*
 * Implements crash-safe file replacement, bounded whole-file reads and folder creation on raw
 * POSIX descriptors. A private Descriptor owns each descriptor and closes it on scope exit, so
 * every early error return releases it; close() is called explicitly only where its failure must
 * be reported. writeFileAtomically opens the parent folder and hands off to writeFileAtomicallyAt,
 * which writes a hidden temporary file, flushes it and renames it over the target. Both read calls
 * go through readAll, which checks type and size with fstat, then again while reading.
 */
#include "Platform/Foundation/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Foundation/Uuid.h"

namespace halvo {

namespace {

// Reads errno as it is now, so it must be called before any other call that could change it.
std::error_code lastError() { return {errno, std::system_category()}; }

// Move-only owner of one descriptor; -1 means empty, so a failed open yields an empty Descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // The source is left at -1, so only one object ever closes the descriptor.
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports close's own failure (it can carry a write error).
    std::error_code close() {
        if (fd_ < 0) return {};
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? std::error_code{} : lastError();
    }
    // Drops the close error; used by the destructor and by failure paths that already report
    // another error.
    void reset() { (void)close(); }

private:
    int fd_;
};

std::error_code writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than asked, so the loop drops what was written and retries;
        // EINTR retries without progress.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The whole content of the open file `fd` when it is a regular file of at
// most `maxBytes` bytes.
FileReadResult readAll(Descriptor fd, std::size_t maxBytes) {
    // A failed open arrives as an empty Descriptor, and errno still holds open's error.
    if (!fd) return {std::nullopt, lastError()};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {std::nullopt, lastError()};
    // Directories, FIFOs and devices are refused before any read.
    if (!S_ISREG(st.st_mode)) return {std::nullopt, std::make_error_code(std::errc::invalid_argument)};
    // For example, maxBytes 4096 and a 5000-byte file fail with EFBIG before a single read.
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes)
        return {std::nullopt, std::make_error_code(std::errc::file_too_large)};

    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {std::nullopt, lastError()};
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The file may have grown since fstat.
        if (bytes.size() > maxBytes) return {std::nullopt, std::make_error_code(std::errc::file_too_large)};
    }
    return {std::move(bytes), {}};
}

}  // namespace

std::error_code createDirectories(const std::filesystem::path& directory, mode_t mode) {
    if (directory.empty()) return std::make_error_code(std::errc::invalid_argument);
    std::filesystem::path current;
    // lexically_normal removes "." parts; for "/a/b", current grows as "/", "/a", "/a/b", and a
    // trailing separator yields an empty part that is skipped.
    for (const auto& part : directory.lexically_normal()) {
        current /= part;
        if (part.empty() || part == "/") continue;
        if (::mkdir(current.c_str(), mode) == 0) continue;
        // EEXIST is accepted only after stat confirms a directory, which also lets a link to a
        // directory pass.
        if (errno != EEXIST) return lastError();
        struct stat st {};
        if (::stat(current.c_str(), &st) != 0) return lastError();
        if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

std::error_code writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
    if (!file.has_filename()) return std::make_error_code(std::errc::invalid_argument);
    // A bare file name is written into the current directory.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return lastError();
    return writeFileAtomicallyAt(dir.get(), file.filename().string(), bytes, mode);
}

FileReadResult readSmallFile(const std::filesystem::path& file, std::size_t maxBytes) {
    return readAll(Descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)), maxBytes);
}

Expected<UniqueFd, std::error_code> openOwnFolder(const std::filesystem::path& folder, bool create, mode_t mode) {
    if (create) {
        if (auto error = createDirectories(folder, mode)) return Unexpected(error);
    }
    // O_NOFOLLOW makes the open fail when the last component is a link; links among the parents
    // are still followed.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // Whatever the kernel answers for a link here, report it as the link it is.
        const std::error_code error = lastError();
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return Unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
        return Unexpected(error);
    }
    return fd;
}

std::error_code writeFileAtomicallyAt(int folder, const std::string& name, std::string_view bytes, mode_t mode) {
    // The name must be one entry inside folder, not a path or a special entry.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::make_error_code(std::errc::invalid_argument);
    std::string temporary;
    Descriptor fd;
    // Each attempt tries "." + name + "." + 8 characters of a new UUID string; O_EXCL turns a
    // taken name into EEXIST and another try, for at most 100 tries.
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        temporary = "." + name + "." + makeUuidString().substr(0, 8);
        // The temporary file starts as 0600; fchmod later sets mode exactly, because fchmod is not
        // reduced by the umask.
        fd = Descriptor(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return lastError();
    }
    if (!fd) return std::make_error_code(std::errc::file_exists);

    // Closes and removes the temporary file; the target is untouched because the rename has not
    // happened yet.
    auto fail = [&](std::error_code error) {
        fd.reset();
        ::unlinkat(folder, temporary.c_str(), 0);
        return error;
    };
    if (::fchmod(fd.get(), mode) != 0) return fail(lastError());
    if (auto error = writeAll(fd.get(), bytes)) return fail(error);
    // Data is flushed before the rename, so after a crash the name never points at unwritten
    // content.
    if (::fsync(fd.get()) != 0) return fail(lastError());
    // close is checked because it can carry a deferred write error.
    if (auto error = fd.close()) return fail(error);
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) return fail(lastError());

    // The rename itself is durable only once the folder is flushed; a failure
    // here no longer changes what readers see, so it is not reported.
    (void)::fsync(folder);
    return {};
}

FileReadResult readSmallFileAt(int folder, const std::string& name, std::size_t maxBytes) {
    // O_NOFOLLOW makes a link in name's place fail with ELOOP.
    return readAll(Descriptor(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)),
                   maxBytes);
}

Expected<std::string, std::error_code> moveDamagedFileAside(int folder, const std::string& name) {
    struct stat st {};
    // The entry's own type is recorded without following a link; ENOENT when nothing is there.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Unexpected(lastError());
    // With unix time T the names tried are name.damaged-T, then name.damaged-T-2, up to
    // name.damaged-T-999.
    const std::string base = name + ".damaged-" + std::to_string(static_cast<long long>(::time(nullptr)));
    for (int n = 1; n < 1000; ++n) {
        const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
        // RENAME_NOREPLACE fails with EEXIST instead of overwriting, which moves the loop on to
        // the next suffix.
        if (::renameat2(folder, name.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0) {
            // Only a regular file is narrowed; its bytes are not touched.
            if (S_ISREG(st.st_mode)) (void)::fchmodat(folder, target.c_str(), 0600, 0);
            return target;
        }
        if (errno != EEXIST) return Unexpected(lastError());
    }
    return Unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace halvo
