/*
 * Opens a regular file once and either maps it read-only or, when mapping fails or the file is
 * empty, reads it to the end into an owned buffer. MappedFile records which of these happened, so
 * release knows whether to unmap. FileDescriptor closes the descriptor when the load returns; a
 * mapping stays usable after its descriptor is closed.
 */
#include "AtlasModel/MappedFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace halvo {

namespace {

// Owns one descriptor for the length of a load.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// O_NONBLOCK keeps a FIFO planted under a resource name from blocking the
// open; such a file is then refused as not regular.
std::optional<std::size_t> regularFileSize(const FileDescriptor& out) {
    // A failed open leaves a negative descriptor, which is refused here before fstat is called.
    struct stat info {};
    if (out.get() < 0 || ::fstat(out.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0)
        return std::nullopt;
    return static_cast<std::size_t>(info.st_size);
}

// expected only sizes the reservation. Reading continues until read returns 0, so the buffer holds
// what the file contained at read time, whether that is more or less than fstat reported. An
// interrupted read is retried; any other error fails.
bool readAll(int fd, std::vector<std::uint8_t>& buffer, std::size_t expected) {
    buffer.clear();
    buffer.reserve(expected);
    std::uint8_t chunk[65536];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        buffer.insert(buffer.end(), chunk, chunk + got);
    }
}

}  // namespace

std::optional<MappedFile> MappedFile::open(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    auto size = regularFileSize(fd);
    if (!size) return std::nullopt;
    MappedFile file;
    // mmap refuses a zero length, so an empty file skips mapping and falls through to readAll,
    // which yields an empty buffer.
    if (*size > 0) {
        void* mapping = ::mmap(nullptr, *size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (mapping != MAP_FAILED) {
            file.data_ = static_cast<const std::uint8_t*>(mapping);
            file.size_ = *size;
            file.mapped_ = true;
            return file;
        }
    }
    if (!readAll(fd.get(), file.buffer_, *size)) return std::nullopt;
    file.data_ = file.buffer_.data();
    file.size_ = file.buffer_.size();
    return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }

// release runs first, so this object's own mapping or buffer is freed before it takes over
// other's.
MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this == &other) return *this;
    release();
    mapped_ = std::exchange(other.mapped_, false);
    size_ = std::exchange(other.size_, 0);
    buffer_ = std::move(other.buffer_);
    const std::uint8_t* data = std::exchange(other.data_, nullptr);
    // A moved vector keeps its heap block, so the pointer stays valid.
    data_ = mapped_ ? data : buffer_.data();
    // other is left empty and unmapped, so its destructor has nothing to release.
    other.buffer_.clear();
    return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
    if (mapped_ && data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
    buffer_.clear();
}

std::optional<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    auto size = regularFileSize(fd);
    if (!size) return std::nullopt;
    std::vector<std::uint8_t> buffer;
    if (!readAll(fd.get(), buffer, *size)) return std::nullopt;
    return buffer;
}

}  // namespace halvo
