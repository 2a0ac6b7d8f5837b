#pragma once

// Framing of the control channel between the application's tunnel service
// and the extension process: a stream of frames, each a 4-byte big-endian
// body length followed by the body. A body is never empty and never longer
// than kMaximumExtensionFrameBytes: the largest legitimate message is a start
// carrying a 1 MiB profile, and the cap leaves 64 KiB for its other options
// and envelope, without letting a peer make the root service buffer more.
//
//   FrameReader reader;
//   reader.append(bytesJustRead);
//   while (true) {
//       auto next = reader.next();
//       if (!next) { /* corrupt stream: drop the channel */ }
//       if (!*next) break;           // needs more bytes
//       handle(**next);              // one whole body
//   }

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Foundation/PlatformError.h"
#include "Platform/Runtime/Result.h"

namespace halvo {

inline constexpr std::size_t kMaximumExtensionFrameBytes = 1024u * 1024u + 64u * 1024u;
inline constexpr std::size_t kExtensionFrameHeaderBytes = 4;

// Failures of the control channel and its protocol.
inline constexpr const char* kExtensionChannelErrorDomain = "HalvoExtensionChannel";
enum ExtensionChannelErrorCode : int {
    kExtensionFrameMalformed = 1,     // a body that does not decode as a message
    kExtensionFrameTooLarge = 2,      // a length beyond the cap (or a message too big to send)
    kExtensionFrameEmpty = 3,         // a zero length
    kExtensionStreamTruncated = 4,    // the stream ended inside a frame
    kExtensionChannelIoFailure = 5,   // reading or writing the socket failed
    kExtensionProtocolViolation = 6,  // a well-formed message that makes no sense here
    kExtensionProcessFailure = 7,     // the extension process could not be started or was lost
};

[[nodiscard]] inline PlatformError extensionChannelError(ExtensionChannelErrorCode code, std::string description) {
    return PlatformError{kExtensionChannelErrorDomain, code, std::move(description)};
}

// Appends the 4-byte header for a body of `bodyBytes` bytes. The caller
// checks the size against the cap first.
void appendFrameHeader(std::vector<std::uint8_t>& out, std::size_t bodyBytes);

// Splits a byte stream into frame bodies.
class FrameReader {
public:
    void append(std::span<const std::uint8_t> bytes);

    // The next whole body; nullopt when more bytes are needed. An error when
    // the stream is corrupt (a zero length or one beyond the cap, reported as
    // soon as the header is complete); the reader then stays failed.
    [[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> next();

    // Bytes held that do not make a whole frame yet.
    [[nodiscard]] std::size_t bufferedBytes() const { return buffer_.size() - offset_; }
    // Memory the reader holds now, and would hold once `more` bytes were
    // appended: a frame's room is taken whole once its header is known, and
    // given back when it has been read.
    [[nodiscard]] std::size_t heldBytes() const { return buffer_.capacity(); }
    [[nodiscard]] std::size_t heldBytesAfter(std::span<const std::uint8_t> more) const;

private:
    // Room for what is buffered plus `more`, and for the whole frame whose
    // header they hold (when its length is within the cap).
    [[nodiscard]] std::size_t roomFor(std::span<const std::uint8_t> more) const;

    std::vector<std::uint8_t> buffer_;
    std::size_t offset_ = 0;  // start of the first unread byte
    std::optional<PlatformError> failed_;
};

}  // namespace halvo
