#include "Platform/Foundation/AtomicFile.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo {

namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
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
    void reset() { (void)close(); }

private:
    int fd_;
};

std::error_code writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::error_code createDirectories(const std::filesystem::path& directory, mode_t mode) {
    if (directory.empty()) return std::make_error_code(std::errc::invalid_argument);
    std::filesystem::path current;
    for (const auto& part : directory.lexically_normal()) {
        current /= part;
        if (part.empty() || part == "/") continue;
        if (::mkdir(current.c_str(), mode) == 0) continue;
        if (errno != EEXIST) return lastError();
        struct stat st {};
        if (::stat(current.c_str(), &st) != 0) return lastError();
        if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

std::error_code writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
    if (!file.has_filename()) return std::make_error_code(std::errc::invalid_argument);
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");

    std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    Descriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return lastError();
    const std::filesystem::path temporary(name.data());

    auto fail = [&](std::error_code error) {
        fd.reset();
        ::unlink(temporary.c_str());
        return error;
    };
    if (::fchmod(fd.get(), mode) != 0) return fail(lastError());
    if (auto error = writeAll(fd.get(), bytes)) return fail(error);
    if (::fsync(fd.get()) != 0) return fail(lastError());
    if (auto error = fd.close()) return fail(error);
    if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(lastError());

    // The rename itself is durable only once the folder is flushed; a failure
    // here no longer changes what readers see, so it is not reported.
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
    return {};
}

FileReadResult readSmallFile(const std::filesystem::path& file, std::size_t maxBytes) {
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return {std::nullopt, lastError()};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {std::nullopt, lastError()};
    if (!S_ISREG(st.st_mode)) return {std::nullopt, std::make_error_code(std::errc::invalid_argument)};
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

}  // namespace halvo
