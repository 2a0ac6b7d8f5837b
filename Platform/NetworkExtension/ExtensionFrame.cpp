#include "Platform/NetworkExtension/ExtensionFrame.h"

#include <algorithm>
#include <string>

namespace halvo {

void appendFrameHeader(std::vector<std::uint8_t>& out, std::size_t bodyBytes) {
    const auto length = static_cast<std::uint32_t>(bodyBytes);
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
}

namespace {
// A reader keeps at most this much room between frames.
constexpr std::size_t kIdleRoom = 64 * 1024;
}  // namespace

std::size_t FrameReader::roomFor(std::span<const std::uint8_t> more) const {
    const std::size_t pending = bufferedBytes();
    std::size_t room = pending + more.size();
    if (room >= kExtensionFrameHeaderBytes) {
        // The next frame's header, from what is buffered and what comes.
        std::size_t length = 0;
        for (std::size_t i = 0; i < kExtensionFrameHeaderBytes; ++i) {
            const std::uint8_t byte = i < pending ? buffer_[offset_ + i] : more[i - pending];
            length = (length << 8) | byte;
        }
        if (length <= kMaximumExtensionFrameBytes) room = std::max(room, kExtensionFrameHeaderBytes + length);
    }
    return room;
}

std::size_t FrameReader::heldBytesAfter(std::span<const std::uint8_t> more) const {
    if (failed_ || more.empty()) return heldBytes();
    return std::max(buffer_.capacity(), roomFor(more));
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    if (failed_ || bytes.empty()) return;
    // Drop what was consumed before growing, so the buffer holds at most one
    // frame plus one read's worth of bytes.
    if (offset_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    // Grown in exact steps, never doubled: what a peer makes us hold is what
    // heldBytesAfter() said.
    if (const std::size_t room = roomFor(bytes); buffer_.capacity() < room) buffer_.reserve(room);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<std::vector<std::uint8_t>>> FrameReader::next() {
    if (failed_) return failure(*failed_);
    const std::size_t available = buffer_.size() - offset_;
    if (available < kExtensionFrameHeaderBytes) return std::optional<std::vector<std::uint8_t>>{};
    const std::uint8_t* header = buffer_.data() + offset_;
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length == 0) {
        failed_ = extensionChannelError(kExtensionFrameEmpty, "A frame of length zero arrived.");
        return failure(*failed_);
    }
    if (length > kMaximumExtensionFrameBytes) {
        failed_ = extensionChannelError(kExtensionFrameTooLarge,
                                        "A frame of " + std::to_string(length) + " bytes exceeds the limit.");
        return failure(*failed_);
    }
    if (available - kExtensionFrameHeaderBytes < length) return std::optional<std::vector<std::uint8_t>>{};
    const auto* begin = header + kExtensionFrameHeaderBytes;
    std::vector<std::uint8_t> body(begin, begin + length);
    offset_ += kExtensionFrameHeaderBytes + length;
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
        // A large frame's room goes back once it has been read.
        if (buffer_.capacity() > kIdleRoom) std::vector<std::uint8_t>().swap(buffer_);
    }
    return std::optional<std::vector<std::uint8_t>>(std::move(body));
}

}  // namespace halvo
