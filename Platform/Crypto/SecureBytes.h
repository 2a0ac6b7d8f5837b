/*
 * Holds key material in a std::vector that is wiped on destruction and before any assignment
 * replaces it. A move leaves the source empty, so only the new owner holds the bytes. A copy is a
 * second buffer that is wiped on its own.
 */
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace halvo {

// Key material: bytes that are wiped when they are dropped.
class SecureBytes {
public:
    SecureBytes() = default;
    // A zero-filled buffer of the given size, for callers that fill it through mutableBytes().
    explicit SecureBytes(std::size_t size) : bytes_(size) {}
    explicit SecureBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecureBytes(const SecureBytes& other) = default;
    // The source is cleared so that it keeps no copy of the key and its destructor has nothing to
    // wipe.
    SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecureBytes& operator=(const SecureBytes& other);
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    ~SecureBytes();

    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }
    [[nodiscard]] std::span<std::uint8_t> mutableBytes() { return bytes_; }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }

    friend bool operator==(const SecureBytes& a, const SecureBytes& b) { return a.bytes_ == b.bytes_; }

private:
    void wipe();
    std::vector<std::uint8_t> bytes_;
};

// A symmetric key (AES-256 takes 32 bytes).
using SymmetricKey = SecureBytes;

}  // namespace halvo
