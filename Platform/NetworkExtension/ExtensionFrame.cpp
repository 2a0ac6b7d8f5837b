#include "Platform/NetworkExtension/ExtensionFrame.h"

#include <string>

namespace halvo {

void appendFrameHeader(std::vector<std::uint8_t>& out, std::size_t bodyBytes) {
    const auto length = static_cast<std::uint32_t>(bodyBytes);
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    if (failed_ || bytes.empty()) return;
    // Drop what was consumed before growing, so the buffer holds at most one
    // frame plus one read's worth of bytes.
    if (offset_ > 0 && (offset_ == buffer_.size() || offset_ >= 64 * 1024)) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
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
    }
    return std::optional<std::vector<std::uint8_t>>(std::move(body));
}

}  // namespace halvo
