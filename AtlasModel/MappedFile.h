#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace halvo {

// The whole content of a regular file, read-only. Mapped into memory when
// the system allows it, otherwise read into a buffer; either way the bytes
// stay put for the object's lifetime. Move-only; unmaps on destruction.
class MappedFile {
public:
    // Fails (no value) when the path is not a regular file or cannot be read.
    [[nodiscard]] static std::optional<MappedFile> open(const std::filesystem::path& path);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    [[nodiscard]] bool isMapped() const noexcept { return mapped_; }

private:
    MappedFile() = default;
    void release() noexcept;

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    std::vector<std::uint8_t> buffer_;  // used when the file is not mapped
};

// Reads a whole regular file into memory; no value on any error.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& path);

}  // namespace halvo
